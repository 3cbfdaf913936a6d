// TCP sockets on Windows: non-blocking Winsock sockets waited on with select, so that deadlines
// and a Close from another thread both end a waiting Read or Write. The same shape as the POSIX
// twin; select rather than WSAPoll, which on older systems never reports a failed connect.
#include <winsock2.h>
// After winsock2.h, whose types they use.
#include <mstcpip.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "core/errors/os_error.h"
#include "core/errors/win32.h"
#include "xnet/proxy/addr.h"
#include "xnet/proxy/lookup.h"
#include "xnet/proxy/tcp.h"

namespace om::proxy {
namespace internal {

// Windows takes the keep-alive times in milliseconds, so the period is kept to the millisecond
// (22.5 s stays 22500 ms; a part of a millisecond counts as a whole one). 0 gives 15 s.
ULONG KeepAliveMillis(Duration period) {
  if (period <= Duration::zero()) period = std::chrono::seconds(15);
  return static_cast<ULONG>((period.count() + 999'999) / 1'000'000);
}

}  // namespace internal

namespace {

// System errors in the lower-case wording of Go's, which the dial errors follow.
std::string SockErrText(int err) { return LowerInitial(OsErrorText(err)); }

std::string SockaddrText(const sockaddr* sa) {
  char host[NI_MAXHOST] = {}, port[NI_MAXSERV] = {};
  const int len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (getnameinfo(sa, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) !=
      0) {
    return "?";
  }
  return JoinHostPort(host, port);
}

int64_t ToNs(Deadline t) {
  if (!t) return 0;
  return std::max<int64_t>(1, t->time_since_epoch().count());
}

enum class Want { kRead, kWrite };

// Waits until the socket is ready until the deadline (ns since the clock's epoch, 0: none).
// Empty when ready (or in an error state the next call reports), ErrDeadlineExceeded when it
// passed.
Error WaitFor(SOCKET s, Want want, int64_t deadline_ns) {
  for (;;) {
    timeval tv{};
    timeval* ptv = nullptr;
    if (deadline_ns != 0) {
      const int64_t left = deadline_ns - Clock::now().time_since_epoch().count();
      if (left <= 0) return ErrDeadlineExceeded();
      const int64_t us = std::min<int64_t>((left + 999) / 1000, int64_t{1} << 40);
      tv.tv_sec = static_cast<long>(us / 1'000'000);
      tv.tv_usec = static_cast<long>(us % 1'000'000);
      ptv = &tv;
    }
    fd_set set, except;
    FD_ZERO(&set);
    FD_ZERO(&except);
    FD_SET(s, &set);
    FD_SET(s, &except);  // a failed connect shows here, not as writable
    const int n = ::select(0, want == Want::kRead ? &set : nullptr,
                           want == Want::kWrite ? &set : nullptr, &except, ptv);
    if (n > 0) return {};
    if (n == SOCKET_ERROR) {
      const int e = ::WSAGetLastError();
      if (e != WSAEINTR) return Error::New("select: " + SockErrText(e));
    }
  }
}

class WinTcpConn final : public TcpConn {
 public:
  WinTcpConn(SOCKET s, std::string local, std::string remote)
      : s_(s), local_(std::move(local)), remote_(std::move(remote)) {}
  ~WinTcpConn() override { ::closesocket(s_); }

  Result<std::size_t> Read(void* buf, std::size_t n) override {
    const int len = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
    for (;;) {
      if (closed_.load()) return {0, ErrClosed()};
      const int r = ::recv(s_, static_cast<char*>(buf), len, 0);
      if (r > 0) return {static_cast<std::size_t>(r), {}};
      if (r == 0) {
        if (n == 0) return {0, {}};
        return {0, closed_.load() ? ErrClosed() : ErrEOF()};
      }
      const int e = ::WSAGetLastError();
      if (e == WSAEINTR) continue;
      if (e == WSAEWOULDBLOCK) {
        if (Error err = WaitFor(s_, Want::kRead, rd_deadline_.load())) return {0, err};
        continue;
      }
      // A socket shut down by Close reports an abort or shutdown here.
      if (closed_.load()) return {0, ErrClosed()};
      return {0, OpError("read", e)};
    }
  }

  Result<std::size_t> Write(const void* buf, std::size_t n) override {
    const auto* p = static_cast<const char*>(buf);
    std::size_t done = 0;
    while (done < n) {
      if (closed_.load()) return {done, ErrClosed()};
      const int len = static_cast<int>(std::min<std::size_t>(n - done, 1 << 30));
      const int r = ::send(s_, p + done, len, 0);
      if (r >= 0) {
        done += static_cast<std::size_t>(r);
        continue;
      }
      const int e = ::WSAGetLastError();
      if (e == WSAEINTR) continue;
      if (e == WSAEWOULDBLOCK) {
        if (Error err = WaitFor(s_, Want::kWrite, wr_deadline_.load())) return {done, err};
        continue;
      }
      if (closed_.load()) return {done, ErrClosed()};
      return {done, OpError("write", e)};
    }
    return {done, {}};
  }

  // Shuts the socket down so that any waiting Read or Write ends; the socket itself is released
  // when the object goes, so that it can never be reused under a thread still using it.
  Error Close() override {
    if (closed_.exchange(true)) return ErrClosed();
    ::shutdown(s_, SD_BOTH);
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
  bool Readable() const override {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s_, &set);
    timeval zero{};
    return ::select(0, &set, nullptr, nullptr, &zero) > 0;
  }

  Error SetLinger(int seconds) override {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = static_cast<u_short>(std::clamp(seconds, 0, 0xffff));
    if (::setsockopt(s_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l) != 0) {
      return Error::New("setsockopt: " + SockErrText(::WSAGetLastError()));
    }
    return {};
  }

 private:
  Error OpError(std::string_view op, int err) const {
    return Error::New(std::string(op) + " tcp " + local_ + "->" + remote_ + ": " +
                      SockErrText(err));
  }

  const SOCKET s_;
  const std::string local_, remote_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> rd_deadline_{0}, wr_deadline_{0};
};

void SetKeepAlive(SOCKET s, Duration period) {
  const ULONG ms = internal::KeepAliveMillis(period);
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = ms;
  ka.keepaliveinterval = ms;
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr);
}

// The socket address of a looked-up address and a port.
int ToSockaddr(const LookupAddr& a, uint16_t port, sockaddr_storage* out) {
  *out = {};
  if (a.ip.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, a.ip.bytes.data() + 12, 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  std::memcpy(&sin6->sin6_addr, a.ip.bytes.data(), 16);
  sin6->sin6_scope_id = a.zone;
  return sizeof(sockaddr_in6);
}

}  // namespace

Result<std::vector<LookupAddr>> PlatformLookup(const std::string& host, Family family) {
  if (const std::string why = win32::EnsureWinsock(); !why.empty()) return {{}, Error::New(why)};
  addrinfo hints{};
  hints.ai_family = family == Family::kIPv4   ? AF_INET
                    : family == Family::kIPv6 ? AF_INET6
                                              : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int gai = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (gai != 0) {
    return {{},
            Error::New(gai == WSAHOST_NOT_FOUND || gai == EAI_NONAME ? "no such host"
                                                                     : SockErrText(gai))};
  }
  std::vector<LookupAddr> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    LookupAddr addr;
    if (a->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      addr.ip.bytes[10] = addr.ip.bytes[11] = 0xff;  // the IPv4-mapped form
      std::memcpy(addr.ip.bytes.data() + 12, &sin->sin_addr, 4);
    } else if (a->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      std::memcpy(addr.ip.bytes.data(), &sin6->sin6_addr, 16);
      addr.zone = sin6->sin6_scope_id;
    } else {
      continue;
    }
    out.push_back(addr);
  }
  ::freeaddrinfo(list);
  return {std::move(out), {}};
}

Result<ConnPtr> ConnectTcp(std::string_view network, const LookupAddr& addr, uint16_t port,
                           Deadline partial, Duration keep_alive) {
  if (const std::string why = win32::EnsureWinsock(); !why.empty()) {
    return {nullptr, Error::New("dial " + std::string(network) + ": " + why)};
  }
  sockaddr_storage sa_storage;
  const int sa_len = ToSockaddr(addr, port, &sa_storage);
  const auto* sa = reinterpret_cast<const sockaddr*>(&sa_storage);
  const std::string remote = SockaddrText(sa);
  const std::string op_prefix = "dial " + std::string(network) + " " + remote + ": ";
  // Not inherited by child processes.
  const SOCKET s = ::WSASocketW(sa->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    return {nullptr, Error::New(op_prefix + "socket: " + SockErrText(::WSAGetLastError()))};
  }
  u_long nonblocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  int rc = ::connect(s, sa, sa_len);
  int err = rc == 0 ? 0 : ::WSAGetLastError();
  if (rc != 0 && err == WSAEWOULDBLOCK) {
    if (Error e = WaitFor(s, Want::kWrite, ToNs(partial))) {
      ::closesocket(s);
      return {nullptr, Error::New(op_prefix + e.message())};
    }
    int so_err = 0;
    int len = sizeof so_err;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_err), &len);
    err = so_err;
    rc = so_err == 0 ? 0 : -1;
  }
  if (rc != 0) {
    Error connect_err = Error::New(op_prefix + "connect: " + SockErrText(err));
    ::closesocket(s);
    return {nullptr, connect_err};
  }
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  SetKeepAlive(s, keep_alive);
  sockaddr_storage local{};
  int local_len = sizeof local;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_len);
  return {
      std::make_unique<WinTcpConn>(s, SockaddrText(reinterpret_cast<sockaddr*>(&local)), remote),
      {}};
}

}  // namespace om::proxy
