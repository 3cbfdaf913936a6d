/*
 * Gathers a reply body in a string without letting it pass the limit. The calls go Begin, Put for
 * each piece, then End; Begin chooses between inflating and plain appending. A refusal stays in
 * err_, and Put and End then return false at once.
 */
#include "xnet/reply_body.h"

#include "core/textfmt/ascii.h"
#include "core/textfmt/format.h"

namespace om::xnet {
namespace {

bool IsGzip(std::string_view encoding) { return fmt::EqualFold(encoding, "gzip"); }

}  // namespace

bool ReplySink::Refuse(Error e) {
  err_ = std::move(e);
  return false;
}

bool ReplySink::Begin(std::optional<uint64_t> content_length, std::string_view content_encoding) {
  data_.clear();
  // The declared length is not checked here: it counts compressed bytes, while the limit applies
  // to inflated ones.
  if (inflate_gzip && IsGzip(content_encoding)) {
    inflater_ = std::make_unique<GzipInflater>(limit);
    return true;
  }
  // A declared length is reserved at once, so that a body of known size is read without
  // regrowing its string.
  if (content_length) {
    // A length equal to the limit is accepted.
    if (*content_length > limit) {
      return Refuse(fmt::Errorf("reply body too large: %d bytes declared, at most %d taken",
                                *content_length, limit));
    }
    data_.reserve(static_cast<std::size_t>(*content_length));
  }
  return true;
}

bool ReplySink::Put(std::string_view bytes) {
  if (err_) return false;
  if (inflater_) {
    if (Error e = inflater_->Write(bytes, &data_)) return Refuse(e);
    return true;
  }
  if (!AppendBounded(&data_, bytes.data(), bytes.size(), limit)) {
    return Refuse(fmt::Errorf("reply body too large: more than %d bytes", limit));
  }
  return true;
}

bool ReplySink::End() {
  if (err_) return false;
  if (inflater_) {
    if (Error e = inflater_->Finish()) return Refuse(e);
  }
  return true;
}

}  // namespace om::xnet
