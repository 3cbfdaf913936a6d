// Connections and dialers: the stream a dialer hands back, and the interface every way of reaching
// a TCP destination (direct, through SOCKS5, through a bypass list) implements.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace om::proxy {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;
using Deadline = std::optional<Clock::time_point>;

// What bounds one dial beyond the dialer's own limits: the deadline of the request it serves.
struct Context {
  Deadline deadline;
};

// A read, write or dial whose deadline passed ("i/o timeout"). Returned as this very value so
// that callers can tell a time-out by identity.
const Error& ErrDeadlineExceeded();
// The peer ended the stream ("EOF").
const Error& ErrEOF();
// The connection was closed by this side ("use of closed network connection").
const Error& ErrClosed();

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads up to n bytes, at least one on success; ErrEOF at the end of the stream.
  virtual Result<std::size_t> Read(void* buf, std::size_t n) = 0;
  // Writes all n bytes or fails; the count says how many went out.
  virtual Result<std::size_t> Write(const void* buf, std::size_t n) = 0;
  // Safe from any thread, also while another thread waits in Read or Write, which then fails.
  virtual Error Close() = 0;

  // Deadlines for later reads and writes; nullopt removes them.
  virtual Error SetReadDeadline(Deadline t) = 0;
  virtual Error SetWriteDeadline(Deadline t) = 0;
  Error SetDeadline(Deadline t) {
    if (Error e = SetReadDeadline(t)) return e;
    return SetWriteDeadline(t);
  }

  virtual std::string RemoteAddr() const = 0;

  // True when a Read would not wait: data or the end of the stream is there. An idle kept-alive
  // connection that reports this was closed or spoken to by its peer and must not be reused.
  virtual bool Readable() const = 0;
};
using ConnPtr = std::unique_ptr<Conn>;

// Reads exactly n bytes: ErrEOF when none came, "unexpected EOF" when some did.
Error ReadFull(Conn& c, void* buf, std::size_t n);
Error WriteAll(Conn& c, const void* buf, std::size_t n);

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Connects to address ("host:port") over network ("tcp", "tcp4", "tcp6"), within the context's
  // deadline when it has one.
  virtual Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                                      std::string_view address) = 0;
  Result<ConnPtr> Dial(std::string_view network, std::string_view address) {
    return DialContext(Context{}, network, address);
  }
};

}  // namespace om::proxy
