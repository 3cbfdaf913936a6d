// The socket seam's POSIX side: descriptors opened non-inheritable in one call, poll for waiting,
// keep-alive in whole seconds, and the resolver's own texts.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/errors/os_error.h"
#include "core/sock/platform.h"
#include "core/sock/socket.h"

namespace om::sock {
namespace {

int Fd(Handle h) { return static_cast<int>(h.os()); }

}  // namespace

Error Startup() { return {}; }  // POSIX sockets need no start-up

int Open(Family family, Kind kind, Handle* out) {
  const int type = kind == Kind::kStream ? SOCK_STREAM | SOCK_NONBLOCK : SOCK_DGRAM;
  const int fd = ::socket(family == Family::kIPv4 ? AF_INET : AF_INET6, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  *out = Handle(fd);
  return 0;
}

int Close(Handle h) { return ::close(Fd(h)) == 0 ? 0 : errno; }

bool Readable(Handle h) {
  pollfd p{Fd(h), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void SetKeepAlive(Handle h, std::chrono::nanoseconds period) {
  const int secs = KeepAliveSeconds(period);
  const int on = 1;
  ::setsockopt(Fd(h), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(Fd(h), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(Fd(h), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

namespace internal {

// poll counts in milliseconds.
Poll PollOnce(Handle h, Want want, std::optional<std::chrono::nanoseconds> timeout, int* err) {
  int timeout_ms = -1;
  if (timeout) {
    timeout_ms =
        static_cast<int>(std::min<int64_t>((timeout->count() + 999'999) / 1'000'000, 1 << 30));
  }
  pollfd p{Fd(h), static_cast<short>(want == Want::kRead ? POLLIN : POLLOUT), 0};
  const int n = ::poll(&p, 1, timeout_ms);
  if (n > 0) return Poll::kReady;
  if (n == 0 || errno == EINTR) return Poll::kNotYet;
  *err = errno;
  return Poll::kFailed;
}

// getaddrinfo's codes are its own, worded by gai_strerror, but for a failure of the system,
// whose errno says more.
std::string ResolverErrorText(int code) {
  if (code == EAI_NONAME) return "no such host";
  if (code == EAI_SYSTEM) return OsErrorText(errno);
  return ::gai_strerror(code);
}

}  // namespace internal
}  // namespace om::sock
