// The transport's reading of a reply: the fuzz input is everything the peer sends back on the
// connection (status line, header fields, trailers, chunked or gzip-compressed bodies), through the
// whole transport with an in-memory connection. A reply is either refused with an error or handed
// over within the body limit; nothing a peer sends may throw out of the transport.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_util.h"
#include "xnet/transport.h"

namespace {

using namespace om;

// A connection whose peer sends `reply` and then ends the stream; what is written goes nowhere.
class ReplayConn : public proxy::Conn {
 public:
  explicit ReplayConn(std::string reply) : reply_(std::move(reply)) {}
  Result<std::size_t> Read(void* buf, std::size_t n) override {
    if (closed_) return {0, proxy::ErrClosed()};
    if (at_ == reply_.size()) return {0, proxy::ErrEOF()};
    const std::size_t k = std::min(n, reply_.size() - at_);
    std::copy_n(reply_.data() + at_, k, static_cast<char*>(buf));
    at_ += k;
    return {k, {}};
  }
  Result<std::size_t> Write(const void*, std::size_t n) override {
    if (closed_) return {0, proxy::ErrClosed()};
    return {n, {}};
  }
  Error Close() override {
    closed_ = true;
    return {};
  }
  Error SetReadDeadline(proxy::Deadline) override { return {}; }
  Error SetWriteDeadline(proxy::Deadline) override { return {}; }
  std::string RemoteAddr() const override { return "192.0.2.1:80"; }
  bool Readable() const override { return true; }  // never reused

 private:
  std::string reply_;
  std::size_t at_ = 0;
  bool closed_ = false;
};

class ReplayDialer : public proxy::Dialer {
 public:
  std::string reply;
  Result<proxy::ConnPtr> DialContext(const proxy::Context&, std::string_view,
                                     std::string_view) override {
    return {std::make_unique<ReplayConn>(reply), {}};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto dialer = std::make_shared<ReplayDialer>();
  static std::shared_ptr<xnet::Transport> transport = [] {
    xnet::Transport::Options opt;
    opt.dialer = dialer;
    auto [t, err] = xnet::Transport::New(opt);
    if (err) __builtin_trap();
    return t;
  }();
  dialer->reply.assign(reinterpret_cast<const char*>(data), size);
  xnet::Request req;
  req.url = "http://fuzz.test/api/v2/hosts";
  auto [res, err] = transport->RoundTrip(req, std::chrono::seconds(10));
  if (err) {
    OM_FUZZ_CHECK(!err.message().empty());
  } else {
    OM_FUZZ_CHECK(res.status_code >= 0 && res.status_code <= 999);  // three digits, as sent
    OM_FUZZ_CHECK(res.body.size() <= (std::size_t{8} << 20));
  }
  return 0;
}
