// SOCKS5 replies: the proxy's side of the exchange is the fuzz input. The first bytes choose the
// credentials and the destination; the rest is what the proxy sends back. The requests the client
// writes are checked against RFC 1928/1929 as it goes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "xnet/proxy/addr.h"
#include "xnet/proxy/conn.h"
#include "xnet/proxy/socks5.h"

namespace {

using namespace om;
using namespace om::proxy;

// What the client did to the stream; it outlives the stream, which the client closes and drops
// on failure.
struct Trace {
  std::vector<std::string> writes;
  bool closed = false;
  std::size_t pos = 0;  // bytes of the replies read so far
};

// A stream whose reads serve the proxy's bytes in pieces of a chosen size and whose writes are
// kept.
class ScriptedConn : public Conn {
 public:
  ScriptedConn(std::string replies, std::size_t chunk, std::shared_ptr<Trace> trace)
      : in_(std::move(replies)), chunk_(chunk), t_(std::move(trace)) {}
  Result<std::size_t> Read(void* buf, std::size_t n) override {
    if (t_->closed) return {0, ErrClosed()};
    if (t_->pos == in_.size()) return {0, ErrEOF()};
    std::size_t k = std::min({n, chunk_, in_.size() - t_->pos});
    std::memcpy(buf, in_.data() + t_->pos, k);
    t_->pos += k;
    return {k, {}};
  }
  Result<std::size_t> Write(const void* buf, std::size_t n) override {
    if (t_->closed) return {0, ErrClosed()};
    t_->writes.emplace_back(static_cast<const char*>(buf), n);
    return {n, {}};
  }
  Error Close() override {
    t_->closed = true;
    return {};
  }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
  std::string RemoteAddr() const override { return "127.0.0.1:1080"; }
  bool Readable() const override { return t_->pos < in_.size(); }

 private:
  std::string in_;
  std::size_t chunk_;
  std::shared_ptr<Trace> t_;
};

// Hands out the one scripted stream.
class OneConnDialer : public Dialer {
 public:
  explicit OneConnDialer(ConnPtr c) : conn_(std::move(c)) {}
  Result<ConnPtr> DialContext(const Context&, std::string_view, std::string_view) override {
    OM_FUZZ_CHECK(conn_ != nullptr);  // the client dials the proxy once
    return {std::move(conn_), {}};
  }

 private:
  ConnPtr conn_;
};

const char* const kHosts[] = {"example.com", "10.1.2.3",         "::1", "[::1]",
                              "2001:db8::7", "::ffff:192.0.2.1", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t flags = in.ConsumeIntegral<uint8_t>();
  std::string user, password, host;
  if (flags & 1) {
    user = in.ConsumeRandomLengthString(300);
    password = in.ConsumeRandomLengthString(300);
  }
  if (flags & 2) {
    host = in.ConsumeRandomLengthString(300);
  } else {
    host = kHosts[(flags >> 2) % std::size(kHosts)];
  }
  const uint16_t port_value = in.ConsumeIntegral<uint16_t>();
  std::string port = std::to_string(port_value);
  if (flags & 0x20) port = in.ConsumeRandomLengthString(12);
  const std::size_t chunk = 1 + (flags >> 6) * 3;
  std::string replies = in.ConsumeRemainingBytesAsString();

  auto trace = std::make_shared<Trace>();
  auto scripted = std::make_unique<ScriptedConn>(replies, chunk, trace);
  const Conn* conn = scripted.get();
  auto dialer = std::make_shared<OneConnDialer>(std::move(scripted));
  Socks5 socks(user, password, "127.0.0.1:1080", dialer);
  const std::string address = JoinHostPort(host, port);
  auto got = socks.DialContext(Context{}, "tcp", address);

  if (got.err) {
    OM_FUZZ_CHECK(got.value == nullptr);
    OM_FUZZ_CHECK(!got.err.message().empty());
    // A failed dial leaves no open stream behind.
    OM_FUZZ_CHECK(trace->closed);
    // The password never shows in the error: another password of the same length gives the
    // same exchange and must give the very same message.
    if (!password.empty()) {
      std::string other = password;
      for (char& ch : other) ch = static_cast<char>(ch ^ 0x55);
      auto dialer2 = std::make_shared<OneConnDialer>(
          std::make_unique<ScriptedConn>(replies, chunk, std::make_shared<Trace>()));
      Socks5 socks2(user, other, "127.0.0.1:1080", dialer2);
      auto got2 = socks2.DialContext(Context{}, "tcp", address);
      OM_FUZZ_CHECK(got2.err.message() == got.err.message());
    }
    return 0;
  }
  OM_FUZZ_CHECK(got.value.get() == conn);
  OM_FUZZ_CHECK(!trace->closed);

  // The greeting offers no authentication, plus username/password when there are credentials
  // that fit the one-byte lengths.
  OM_FUZZ_CHECK(!trace->writes.empty());
  const std::string& greeting = trace->writes[0];
  const bool offer = !user.empty() && user.size() < 256 && password.size() < 256;
  OM_FUZZ_CHECK(greeting ==
                (offer ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3)));
  // The last write is the CONNECT request for the destination.
  const std::string& req = trace->writes.back();
  OM_FUZZ_CHECK(req.size() >= 7 && req.compare(0, 3, std::string("\x05\x01\x00", 3)) == 0);
  const uint8_t atyp = static_cast<uint8_t>(req[3]);
  auto split = SplitHostPort(address);
  OM_FUZZ_CHECK(!split.err);
  if (atyp == 3) {
    const std::size_t n = static_cast<uint8_t>(req[4]);
    OM_FUZZ_CHECK(req.size() == 5 + n + 2);
    OM_FUZZ_CHECK(req.compare(5, n, split.value.host) == 0);
  } else {
    OM_FUZZ_CHECK(atyp == 1 || atyp == 4);
    OM_FUZZ_CHECK(req.size() == 4 + (atyp == 1 ? 4u : 16u) + 2);
    OM_FUZZ_CHECK(ParseIP(split.value.host).has_value());
  }
  const unsigned sent_port =
      (static_cast<uint8_t>(req[req.size() - 2]) << 8) | static_cast<uint8_t>(req[req.size() - 1]);
  OM_FUZZ_CHECK(std::stoul(split.value.port) == sent_port);

  // The replies were read to the end of the CONNECT reply (version, code, reserved, address,
  // port) and no further: what the proxy sent after it belongs to the tunnelled stream.
  auto byte = [&](std::size_t i) {
    OM_FUZZ_CHECK(i < replies.size());
    return static_cast<uint8_t>(replies[i]);
  };
  OM_FUZZ_CHECK(byte(0) == 5 && byte(1) != 0xff);
  std::size_t p = 2;                  // method selection
  if (byte(1) == 2) p += 2;           // username/password status
  const uint8_t bound = byte(p + 3);  // the CONNECT reply's address type
  OM_FUZZ_CHECK(byte(p + 1) == 0);
  p += 4;
  if (bound == 1) {
    p += 4;
  } else if (bound == 4) {
    p += 16;
  } else {
    OM_FUZZ_CHECK(bound == 3);
    p += 1 + byte(p);
  }
  p += 2;
  OM_FUZZ_CHECK(trace->pos == p);
  return 0;
}
