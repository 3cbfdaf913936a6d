// The body type the transport reads replies into: Beast's Body concept over one string, with a
// size limit enforced as the bytes arrive and gzip inflated on the way in, so that one reply
// costs at most its limit in memory, once, and the request's time limits cover the inflating.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/errors/error.h"
#include "xnet/gzip.h"

namespace om::xnet {

struct ReplyBody {
  struct value_type {
    // Set before the reply header is read.
    std::size_t limit = 0;      // bytes the body may hold, after any inflating
    bool inflate_gzip = false;  // inflate a body sent with Content-Encoding gzip
    // Set by the reading.
    std::string data;
    Error err;  // why the body was refused; the read fails with a generic code
  };

  class reader {
   public:
    // Made with the parser, before the header is read: the header is looked at in init.
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>& h, value_type& b)
        : content_encoding_([&h] { return h[boost::beast::http::field::content_encoding]; }),
          body_(b) {}

    void init(const boost::optional<std::uint64_t>& content_length, boost::system::error_code& ec);

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      std::size_t n = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::const_buffer b = *it;
        if (!Put(static_cast<const char*>(b.data()), b.size(), ec)) return n;
        n += b.size();
      }
      return n;
    }

    void finish(boost::system::error_code& ec);

   private:
    static bool IsGzip(boost::beast::string_view encoding);
    bool Put(const char* p, std::size_t n, boost::system::error_code& ec);
    bool Refuse(Error err, boost::system::error_code& ec);

    std::function<boost::beast::string_view()> content_encoding_;
    value_type& body_;
    std::unique_ptr<GzipInflater> inflater_;
  };
};

}  // namespace om::xnet
