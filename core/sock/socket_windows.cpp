// The socket seam's Windows side: Winsock started once per process, sockets opened
// non-inheritable and switched to non-blocking, select for waiting (rather than WSAPoll, which on
// older systems never reports a failed connect), keep-alive in milliseconds, and Winsock's texts.
#include <winsock2.h>
// After winsock2.h, whose types they use.
#include <mstcpip.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "core/errors/os_error.h"
#include "core/sock/platform.h"
#include "core/sock/socket.h"

namespace om::sock {
namespace {

SOCKET S(Handle h) { return static_cast<SOCKET>(h.os()); }

}  // namespace

Error Startup() {
  static const Error failure = [] {
    WSADATA data;
    const int rc = ::WSAStartup(MAKEWORD(2, 2), &data);
    return rc == 0 ? Error() : Error::New("WSAStartup: " + OsErrorText(rc));
  }();
  return failure;
}

int Open(Family family, Kind kind, Handle* out) {
  if (Startup()) return WSANOTINITIALISED;  // the start-up's own reason is Startup's to tell
  const bool stream = kind == Kind::kStream;
  const SOCKET s =
      ::WSASocketW(family == Family::kIPv4 ? AF_INET : AF_INET6, stream ? SOCK_STREAM : SOCK_DGRAM,
                   stream ? IPPROTO_TCP : 0, nullptr, 0,
                   (stream ? WSA_FLAG_OVERLAPPED : 0) | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return ::WSAGetLastError();
  if (stream) {
    u_long nonblocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonblocking);
  }
  *out = Handle(static_cast<std::intptr_t>(s));
  return 0;
}

int Close(Handle h) { return ::closesocket(S(h)) == 0 ? 0 : ::WSAGetLastError(); }

bool Readable(Handle h) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(S(h), &set);
  timeval zero{};
  return ::select(0, &set, nullptr, nullptr, &zero) > 0;
}

void SetKeepAlive(Handle h, std::chrono::nanoseconds period) {
  const ULONG ms = KeepAliveMillis(period);
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = ms;
  ka.keepaliveinterval = ms;
  DWORD returned = 0;
  ::WSAIoctl(S(h), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr);
}

namespace internal {

// select counts in microseconds, and shows a failed connect in its exception set, not as
// writable.
Poll PollOnce(Handle h, Want want, std::optional<std::chrono::nanoseconds> timeout, int* err) {
  timeval tv{};
  timeval* ptv = nullptr;
  if (timeout) {
    const int64_t us = std::min<int64_t>((timeout->count() + 999) / 1000, int64_t{1} << 40);
    tv.tv_sec = static_cast<long>(us / 1'000'000);
    tv.tv_usec = static_cast<long>(us % 1'000'000);
    ptv = &tv;
  }
  fd_set set, except;
  FD_ZERO(&set);
  FD_ZERO(&except);
  FD_SET(S(h), &set);
  FD_SET(S(h), &except);
  const int n = ::select(0, want == Want::kRead ? &set : nullptr,
                         want == Want::kWrite ? &set : nullptr, &except, ptv);
  if (n > 0) return Poll::kReady;
  if (n == 0) return Poll::kNotYet;
  const int e = ::WSAGetLastError();
  if (e == WSAEINTR) return Poll::kNotYet;
  *err = e;
  return Poll::kFailed;
}

// getaddrinfo gives Winsock error numbers, worded like every other Windows error.
std::string ResolverErrorText(int code) {
  if (code == WSAHOST_NOT_FOUND || code == EAI_NONAME) return "no such host";
  return OsErrorText(code);
}

}  // namespace internal
}  // namespace om::sock
