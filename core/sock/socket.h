// The socket seam: the socket calls the agent's TCP and UDP clients make, behind one neutral
// header, so that their loops, deadlines and error wording are written once above it. Every call
// takes an opaque Handle and reports failures as the platform's error number (errno on POSIX,
// WSAGetLastError on Windows), which OsErrorText (core/errors/os_error.h) words.
//
//   sock::Handle h;
//   if (int err = sock::Open(sock::Family::kIPv4, sock::Kind::kStream, &h)) ...OsErrorText(err)...
//   sock::Outcome c = sock::Connect(h, addr);
//   if (c.pending) { sock::Wait(h, sock::Want::kWrite, deadline); c.err = sock::PendingError(h); }
//   ...
//   (void)sock::Close(h);
//
// The calls POSIX and Winsock spell alike (addresses, lookups, connect, send and receive) are in
// bsd_socket.cpp, built for both; what the platform makes different (opening and closing, waiting,
// the socket options, the error numbers, Winsock's start-up) is in the socket_posix.cpp and
// socket_windows.cpp twins.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"

namespace om::sock {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// An open socket of the platform (a descriptor on POSIX, a SOCKET on Windows), carried as a
// number so that no OS type crosses this header. A plain value: Close releases it.
class Handle {
 public:
  Handle() = default;  // no socket
  explicit Handle(std::intptr_t os) : os_(os) {}
  bool valid() const { return os_ != -1; }
  // The platform's own value, for the files below the seam.
  std::intptr_t os() const { return os_; }

 private:
  std::intptr_t os_ = -1;  // -1 is both platforms' "no socket" (INVALID_SOCKET is ~0)
};

enum class Family { kIPv4, kIPv6 };
enum class Kind { kStream, kDatagram };
enum class Want { kRead, kWrite };

// An IP address and port. IPv4 is kept in its IPv4-mapped IPv6 form (::ffff:a.b.c.d).
struct Address {
  std::array<uint8_t, 16> ip{};
  uint32_t zone = 0;  // IPv6 scope (interface index), 0 when none
  uint16_t port = 0;
  bool Is4() const;
  Family family() const { return Is4() ? Family::kIPv4 : Family::kIPv6; }
};
// The unspecified address of the family (0.0.0.0, ::) and its loopback (127.0.0.1, ::1).
Address Any(Family family, uint16_t port = 0);
Address Loopback(Family family, uint16_t port);

// What a call did: `n` bytes moved (0 from Recv: the end of the stream); or `pending`, the socket
// is not ready and must be waited on (for Connect: the connection is under way), with the
// platform's number for that in `err`; or `err` alone, the platform's error number. Interruptions
// by signals are retried below the seam.
struct Outcome {
  std::size_t n = 0;
  bool pending = false;
  int err = 0;
};

// Starts the platform's socket library once per process, on the first call: Winsock 2.2 on
// Windows, nothing elsewhere. Later calls give the first call's result ("WSAStartup: <reason>").
// Every call below that makes a socket or looks a name up starts it first.
Error Startup();

// A new socket of the family and kind, not inherited by child processes. A stream socket is
// non-blocking (Connect, Send and Recv report `pending` rather than wait); a datagram socket
// blocks. 0 or the error number.
int Open(Family family, Kind kind, Handle* out);
// Releases the socket. 0 or the error number.
int Close(Handle h);
// Ends both directions, so that a thread waiting on the socket wakes; the handle stays valid.
void Shutdown(Handle h);

// Starts connecting; `pending` while a non-blocking connect is under way, after which
// PendingError tells how it ended once the socket is writable.
Outcome Connect(Handle h, const Address& to);
int PendingError(Handle h);
// Sends what the socket takes now, without SIGPIPE; receives what has arrived.
Outcome Send(Handle h, const void* data, std::size_t n);
Outcome Recv(Handle h, void* buf, std::size_t n);
// One datagram to `to`.
Outcome SendTo(Handle h, const void* data, std::size_t n, const Address& to);
// Binds to the address (Any: every local address; port 0: one the system picks). 0 or the error
// number.
int Bind(Handle h, const Address& at);
// The socket's own address (all zero when the system cannot tell).
Address LocalAddress(Handle h);

// What Wait saw: the socket ready (or in an error state the next call reports), the deadline
// passed, or the wait itself failed with `err`.
struct Waited {
  bool timed_out = false;
  int err = 0;
};
// Waits until the socket is ready for `want`, or until the deadline (none: no limit).
// Interruptions are waited through.
Waited Wait(Handle h, Want want, Deadline deadline);
// Whether a receive would not wait: data or the end of the stream is there.
bool Readable(Handle h);

// TCP_NODELAY on.
void SetNoDelay(Handle h);
// TCP keep-alive on, probing after `period` idle and every `period` after that (0 or less: 15 s),
// in the platform's unit: whole seconds rounded up on POSIX, milliseconds rounded up on Windows.
void SetKeepAlive(Handle h, std::chrono::nanoseconds period);
int KeepAliveSeconds(std::chrono::nanoseconds period);
unsigned long KeepAliveMillis(std::chrono::nanoseconds period);
// The size of the receive buffer the system keeps for the socket, in bytes (a request: the
// system may round or cap it).
void SetReceiveBuffer(Handle h, int bytes);
// Linger time on close, in whole seconds. 0 or the error number.
int SetLinger(Handle h, int seconds);

// The addresses of `host` (empty: this machine's loopback) for `family` (none: either), in the
// resolver's order. `service` is a port number or name (empty: port 0). Blocks for as long as
// the resolver takes. Errors read "no such host" for an unknown name, otherwise the resolver's
// own text.
Result<std::vector<Address>> Lookup(const std::string& host, const std::string& service,
                                    std::optional<Family> family, Kind kind);
// The numeric text of the address without its port ("127.0.0.1", "::1"); "?" when it has none.
std::string NumericHost(const Address& a);
// The address with its port as "host:port", the host in brackets when it holds colons (IPv6):
// "127.0.0.1:8125", "[::1]:8125".
std::string NumericHostPort(const Address& a);

// The system's textual IP conversions: dotted-quad IPv4 text into 4 bytes, IPv6 text into 16
// (false when the text is not one), and back to their canonical text.
bool ParseIPv4(const std::string& text, uint8_t out[4]);
bool ParseIPv6(const std::string& text, uint8_t out[16]);
std::string FormatIPv4(const uint8_t in[4]);
std::string FormatIPv6(const uint8_t in[16]);

}  // namespace om::sock
