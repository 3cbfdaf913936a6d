// Beast over our connections: a synchronous stream over a proxy::Conn, the Body through which
// Beast's parser hands a reply's body to a ReplySink, and the guard that turns what Beast throws
// on a peer's bytes into an error. Private to the transport's sources, which alone see Beast.
#pragma once

// Asio under C++20 with Boost 1.74 needs <utility> before its headers.
// clang-format off
#include <utility>
// clang-format on

#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "core/errors/error.h"
#include "core/textfmt/format.h"
#include "xnet/proxy/conn.h"
#include "xnet/reply_body.h"

namespace om::xnet::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// What one reply may cost. The peers (the service's JSON replies, AWS's XML pages of at most 16
// instances or 10 parameters, the credential endpoints) send well under 1 MiB; 8 MiB leaves room
// for a service listing many hosts while keeping an endless or hostile reply far from the memory a
// monitoring agent may take. The limit holds for the body as it arrives and, for a gzip reply,
// for what it inflates to.
constexpr std::size_t kMaxReplyBody = 8u << 20;
// Beast keeps a header field's name and value each in at most 65,533 bytes (16-bit offsets) and
// throws for a longer one.
constexpr std::size_t kMaxFieldBytes = 65533;

// A synchronous stream for Beast over a Conn. The connection's own error is kept so that it,
// not a generic code, reaches the caller.
class ConnStream {
 public:
  explicit ConnStream(proxy::Conn* c) : conn_(c) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = conn_->Read(b.data(), b.size());
      bytes_read_ += r.value;
      if (r.err) {
        if (r.err.Is(proxy::ErrEOF())) {
          ec = asio::error::eof;
        } else {
          err_ = r.err;
          ec = asio::error::connection_aborted;
        }
        return 0;
      }
      return r.value;
    }
    return 0;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Header and body go out in one write, so that a small request leaves in one segment.
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    const std::size_t size = asio::buffer_size(buffers);
    if (size == 0) return 0;
    std::string joined(size, '\0');
    asio::buffer_copy(asio::buffer(joined), buffers);
    auto r = conn_->Write(joined.data(), joined.size());
    bytes_written_ += r.value;
    if (r.err) {
      err_ = r.err;
      ec = asio::error::connection_aborted;
    }
    return r.value;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The error behind a failed Beast operation.
  Error ErrorFor(const boost::system::error_code& ec) const {
    if (err_) return err_;
    if (ec == http::error::end_of_stream) return proxy::ErrEOF();
    if (ec == http::error::partial_message) return Error::New("unexpected EOF");
    if (ec == http::error::body_limit) {
      return fmt::Errorf("reply body too large: more than %d bytes", kMaxReplyBody);
    }
    if (ec == http::error::header_limit) return Error::New("reply header too large");
    return Error::New("malformed HTTP response: " + ec.message());
  }

  std::size_t bytes_read() const { return bytes_read_; }
  bool failed() const { return static_cast<bool>(err_); }
  std::size_t bytes_written() const { return bytes_written_; }

 private:
  proxy::Conn* conn_;
  Error err_;
  std::size_t bytes_read_ = 0;
  std::size_t bytes_written_ = 0;
};

// Beast's Body concept over a ReplySink: the parser hands each piece of the body to the sink,
// which may refuse it (the read then fails and the sink says why).
struct ReplyBody {
  using value_type = ReplySink;

  class reader {
   public:
    // Made with the parser, before the header is read; the header is looked at in init.
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>& h, value_type& sink)
        : content_encoding_([&h] { return h[http::field::content_encoding]; }), sink_(sink) {}

    void init(const boost::optional<std::uint64_t>& content_length, boost::system::error_code& ec) {
      std::optional<uint64_t> length;
      if (content_length) length = *content_length;
      const beast::string_view encoding = content_encoding_();
      Done(sink_.Begin(length, std::string_view(encoding.data(), encoding.size())), ec);
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      std::size_t n = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
           ++it) {
        const asio::const_buffer b = *it;
        if (!Done(sink_.Put({static_cast<const char*>(b.data()), b.size()}), ec)) return n;
        n += b.size();
      }
      return n;
    }
    void finish(boost::system::error_code& ec) { Done(sink_.End(), ec); }

   private:
    static bool Done(bool ok, boost::system::error_code& ec) {
      ec = ok ? boost::system::error_code() : http::error::body_limit;
      return ok;
    }

    std::function<beast::string_view()> content_encoding_;
    value_type& sink_;
  };
};

// Runs one Beast step over a peer's bytes. Beast's header container throws std::length_error for
// a field longer than kMaxFieldBytes and an allocation may fail on a peer's sizes; neither may end
// the process, so each becomes the error of this request (whose connection is then dropped).
template <class Step>
Error CatchBeast(std::string_view what, Step&& step) {
  try {
    step();
    return {};
  } catch (const std::length_error&) {
    return fmt::Errorf("net/http: %s has a header field longer than %d bytes", what,
                       kMaxFieldBytes);
  } catch (const std::bad_alloc&) {
    return fmt::Errorf("net/http: out of memory on %s", what);
  } catch (const std::exception& e) {
    return fmt::Errorf("net/http: %s: %s", what, e.what());
  }
}

}  // namespace om::xnet::internal
