// A connected TCP socket over the socket seam: a non-blocking socket waited on until the
// deadline, so that deadlines and a Close from another thread both end a waiting Read or Write.
// The same on every platform; the socket calls are core/sock's.
#include <algorithm>
#include <atomic>
#include <string>

#include "core/errors/os_error.h"
#include "core/sock/socket.h"
#include "xnet/proxy/tcp.h"

namespace om::proxy {
namespace {

// System errors in the lower-case wording of Go's, which the dial errors follow.
std::string SockErrText(int err) { return LowerInitial(OsErrorText(err)); }

// Deadlines are kept as nanoseconds since the clock's epoch, 0 for none, so that another thread
// may change them while a Read or Write waits.
int64_t ToNs(Deadline t) {
  if (!t) return 0;
  return std::max<int64_t>(1, t->time_since_epoch().count());
}
Deadline FromNs(int64_t ns) {
  if (ns == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(ns));
}

// Waits until the socket is ready or the deadline passed (ErrDeadlineExceeded, as this very
// value).
Error WaitFor(sock::Handle h, sock::Want want, Deadline deadline) {
  const sock::Waited w = sock::Wait(h, want, deadline);
  if (w.timed_out) return ErrDeadlineExceeded();
  if (w.err != 0) return Error::New("wait: " + SockErrText(w.err));
  return {};
}

class SocketTcpConn final : public TcpConn {
 public:
  SocketTcpConn(sock::Handle h, std::string local, std::string remote)
      : h_(h), local_(std::move(local)), remote_(std::move(remote)) {}
  ~SocketTcpConn() override { (void)sock::Close(h_); }  // nothing to tell anyone now

  Result<std::size_t> Read(void* buf, std::size_t n) override {
    for (;;) {
      if (closed_.load()) return {0, ErrClosed()};
      const sock::Outcome r = sock::Recv(h_, buf, n);
      if (r.pending) {
        if (Error e = WaitFor(h_, sock::Want::kRead, FromNs(rd_deadline_.load()))) return {0, e};
        continue;
      }
      if (r.err != 0) return {0, Failed("read", r.err)};
      if (r.n > 0) return {r.n, {}};
      if (n == 0) return {0, {}};
      return {0, closed_.load() ? ErrClosed() : ErrEOF()};
    }
  }

  Result<std::size_t> Write(const void* buf, std::size_t n) override {
    const auto* p = static_cast<const char*>(buf);
    std::size_t done = 0;
    while (done < n) {
      if (closed_.load()) return {done, ErrClosed()};
      const sock::Outcome r = sock::Send(h_, p + done, n - done);
      if (r.pending) {
        if (Error e = WaitFor(h_, sock::Want::kWrite, FromNs(wr_deadline_.load()))) {
          return {done, e};
        }
        continue;
      }
      if (r.err != 0) return {done, Failed("write", r.err)};
      done += r.n;
    }
    return {done, {}};
  }

  // Shuts the socket down so that any waiting Read or Write ends; the socket itself is released
  // when the object goes, so that its number can never be reused under a thread still using it.
  Error Close() override {
    if (closed_.exchange(true)) return ErrClosed();
    sock::Shutdown(h_);
    return {};
  }

  Error SetReadDeadline(Deadline t) override {
    rd_deadline_.store(ToNs(t));
    return {};
  }
  Error SetWriteDeadline(Deadline t) override {
    wr_deadline_.store(ToNs(t));
    return {};
  }
  std::string RemoteAddr() const override { return remote_; }
  bool Readable() const override { return sock::Readable(h_); }

  Error SetLinger(int seconds) override {
    if (const int err = sock::SetLinger(h_, seconds)) {
      return Error::New("setsockopt: " + SockErrText(err));
    }
    return {};
  }

 private:
  // A failed read or write. Once Close has shut the socket down, whatever the system says about
  // it (a reset, a broken pipe, an abort) is the caller's own Close: ErrClosed.
  Error Failed(std::string_view op, int err) const {
    if (closed_.load()) return ErrClosed();
    return Error::New(std::string(op) + " tcp " + local_ + "->" + remote_ + ": " +
                      SockErrText(err));
  }

  const sock::Handle h_;
  const std::string local_, remote_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> rd_deadline_{0}, wr_deadline_{0};
};

}  // namespace

Result<ConnPtr> ConnectTcp(std::string_view network, const LookupAddr& addr, uint16_t port,
                           Deadline partial, Duration keep_alive) {
  if (Error e = sock::Startup()) return {nullptr, e.Wrap("dial " + std::string(network) + ": ")};
  const sock::Address to{addr.ip.bytes, addr.zone, port};
  const std::string remote = sock::NumericHostPort(to);
  const std::string op_prefix = "dial " + std::string(network) + " " + remote + ": ";
  sock::Handle h;
  if (const int err = sock::Open(to.family(), sock::Kind::kStream, &h)) {
    return {nullptr, Error::New(op_prefix + "socket: " + SockErrText(err))};
  }
  const sock::Outcome c = sock::Connect(h, to);
  int err = c.err;
  if (c.pending) {
    if (Error e = WaitFor(h, sock::Want::kWrite, partial)) {
      (void)sock::Close(h);  // the dial's own error says what went wrong
      return {nullptr, Error::New(op_prefix + e.message())};
    }
    err = sock::PendingError(h);
  }
  if (err != 0) {
    (void)sock::Close(h);
    return {nullptr, Error::New(op_prefix + "connect: " + SockErrText(err))};
  }
  sock::SetNoDelay(h);
  sock::SetKeepAlive(h, keep_alive);
  return {std::make_unique<SocketTcpConn>(h, sock::NumericHostPort(sock::LocalAddress(h)), remote),
          {}};
}

}  // namespace om::proxy
