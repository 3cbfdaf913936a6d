#include "xnet/reply_body.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "core/textfmt/format.h"

namespace om::xnet {

bool ReplyBody::reader::IsGzip(boost::beast::string_view encoding) {
  return boost::beast::iequals(encoding, "gzip");
}

void ReplyBody::reader::init(const boost::optional<std::uint64_t>& content_length,
                             boost::system::error_code& ec) {
  ec = {};
  body_.data.clear();
  const bool gzip = body_.inflate_gzip && IsGzip(content_encoding_());
  if (gzip) {
    inflater_ = std::make_unique<GzipInflater>(body_.limit);
    return;
  }
  // A declared length is reserved at once (the parser has already refused one above its own
  // limit), so that a body of known size is read without regrowing its string.
  if (content_length) {
    if (*content_length > body_.limit) {
      Refuse(fmt::Errorf("reply body too large: %d bytes declared, at most %d taken",
                         *content_length, body_.limit),
             ec);
      return;
    }
    body_.data.reserve(static_cast<std::size_t>(*content_length));
  }
}

bool ReplyBody::reader::Refuse(Error err, boost::system::error_code& ec) {
  body_.err = std::move(err);
  ec = boost::beast::http::error::body_limit;
  return false;
}

bool ReplyBody::reader::Put(const char* p, std::size_t n, boost::system::error_code& ec) {
  ec = {};
  if (inflater_) {
    if (Error e = inflater_->Write(std::string_view(p, n), &body_.data)) return Refuse(e, ec);
    return true;
  }
  if (!AppendBounded(&body_.data, p, n, body_.limit)) {
    return Refuse(fmt::Errorf("reply body too large: more than %d bytes", body_.limit), ec);
  }
  return true;
}

void ReplyBody::reader::finish(boost::system::error_code& ec) {
  ec = {};
  if (inflater_) {
    if (Error e = inflater_->Finish()) Refuse(e, ec);
  }
}

}  // namespace om::xnet
