// TCP sockets on POSIX: non-blocking descriptors waited on with poll, so that deadlines and a
// Close from another thread both end a waiting Read or Write.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/errors/os_error.h"
#include "xnet/proxy/addr.h"
#include "xnet/proxy/lookup.h"
#include "xnet/proxy/tcp.h"

namespace om::proxy {
namespace {

// System errors in the lower-case wording of Go's, which the dial errors follow.
std::string ErrnoText(int err) { return LowerInitial(OsErrorText(err)); }

// Formats numerically, so no name lookup can delay it. A failure gives "?" rather than an error,
// since the text only describes an endpoint.
std::string SockaddrText(const sockaddr* sa) {
  char host[NI_MAXHOST] = {}, port[NI_MAXSERV] = {};
  const socklen_t len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                  : static_cast<socklen_t>(sizeof(sockaddr_in));
  if (getnameinfo(sa, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) !=
      0) {
    return "?";
  }
  return JoinHostPort(host, port);
}

// 0 is reserved for no deadline, so a time at or before the epoch becomes 1, which still counts as
// a deadline.
int64_t ToNs(Deadline t) {
  if (!t) return 0;
  return std::max<int64_t>(1, t->time_since_epoch().count());
}

// Waits for the events until the deadline (ns since the clock's epoch, 0: none). Empty when
// ready (or in an error state the next system call reports), ErrDeadlineExceeded when it passed.
Error WaitFor(int fd, short events, int64_t deadline_ns) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline_ns != 0) {
      const int64_t left = deadline_ns - Clock::now().time_since_epoch().count();
      if (left <= 0) return ErrDeadlineExceeded();
      // Rounded up to whole milliseconds: 1 ns left gives 1, where 0 would make poll return at
      // once and the loop spin until the deadline. The cap of 1 << 30 keeps the value within int;
      // a longer wait goes round the loop again.
      timeout_ms = static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 1 << 30));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return {};
    // A timeout or EINTR falls through to the top, where the time left is computed afresh.
    if (n < 0 && errno != EINTR) return Error::New("poll: " + ErrnoText(errno));
  }
}

// Owns a connected non-blocking descriptor until destruction. The closed flag and both deadlines
// are atomic because another thread may set them during a Read or Write.
class PosixTcpConn final : public TcpConn {
 public:
  PosixTcpConn(int fd, std::string local, std::string remote)
      : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}
  ~PosixTcpConn() override { ::close(fd_); }

  // Tries recv first and polls only when nothing is there, so bytes already received are delivered
  // even after the read deadline has passed.
  Result<std::size_t> Read(void* buf, std::size_t n) override {
    for (;;) {
      if (closed_.load()) return {0, ErrClosed()};
      const ssize_t r = ::recv(fd_, buf, n, 0);
      if (r > 0) return {static_cast<std::size_t>(r), {}};
      if (r == 0) {
        // A zero-length read also gets 0 from recv, which says nothing about the end of the
        // stream.
        if (n == 0) return {0, {}};
        // The shutdown in Close also makes recv return 0, so the flag tells the caller's own close
        // from the peer's.
        return {0, closed_.load() ? ErrClosed() : ErrEOF()};
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (Error e = WaitFor(fd_, POLLIN, rd_deadline_.load())) return {0, e};
        continue;
      }
      return {0, OpError("read", errno)};
    }
  }

  // Loops until the kernel has taken all n bytes. On an error the value is the count already
  // taken, so a partial write stays visible to the caller.
  Result<std::size_t> Write(const void* buf, std::size_t n) override {
    const auto* p = static_cast<const char*>(buf);
    std::size_t done = 0;
    while (done < n) {
      if (closed_.load()) return {done, ErrClosed()};
      // MSG_NOSIGNAL makes a broken connection return EPIPE instead of raising SIGPIPE, which by
      // default ends the process.
      const ssize_t r = ::send(fd_, p + done, n - done, MSG_NOSIGNAL);
      if (r >= 0) {
        done += static_cast<std::size_t>(r);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (Error e = WaitFor(fd_, POLLOUT, wr_deadline_.load())) return {done, e};
        continue;
      }
      return {done, OpError("write", errno)};
    }
    return {done, {}};
  }

  // Shuts the socket down so that any waiting Read or Write ends; the descriptor itself is
  // released when the object goes, so that it can never be reused under a thread still using it.
  Error Close() override {
    // The exchange lets just one caller through to the shutdown, even when two threads close at
    // once.
    if (closed_.exchange(true)) return ErrClosed();
    ::shutdown(fd_, SHUT_RDWR);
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
    // The zero timeout makes this a check without waiting. A hangup or error counts as readable
    // too, since poll reports those unasked.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  Error SetLinger(int seconds) override {
    // The leading 1 switches lingering on, so 0 seconds means a linger time of zero, not the
    // option turned off.
    linger l{1, seconds};
    if (::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
      return Error::New("setsockopt: " + ErrnoText(errno));
    }
    return {};
  }

 private:
  Error OpError(std::string_view op, int err) const {
    return Error::New(std::string(op) + " tcp " + local_ + "->" + remote_ + ": " + ErrnoText(err));
  }

  const int fd_;
  const std::string local_, remote_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> rd_deadline_{0}, wr_deadline_{0};
};

void SetKeepAlive(int fd, Duration period) {
  // Rounding up below keeps short periods usable: 1.5 s becomes 2, and 1 ms becomes 1 rather than
  // 0, which the TCP options refuse.
  if (period <= Duration::zero()) period = std::chrono::seconds(15);
  // Whole seconds, rounded up.
  int secs = static_cast<int>((period.count() + 999'999'999) / 1'000'000'000);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// The socket address of a looked-up address and a port.
socklen_t ToSockaddr(const LookupAddr& a, uint16_t port, sockaddr_storage* out) {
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
  // A link-local IPv6 address is only meaningful together with its interface, which the zone
  // carries.
  sin6->sin6_scope_id = a.zone;
  return sizeof(sockaddr_in6);
}

}  // namespace

Result<std::vector<LookupAddr>> PlatformLookup(const std::string& host, Family family) {
  addrinfo hints{};
  hints.ai_family = family == Family::kIPv4   ? AF_INET
                    : family == Family::kIPv6 ? AF_INET6
                                              : AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int gai = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (gai != 0) {
    return {{}, Error::New(gai == EAI_NONAME ? "no such host" : ::gai_strerror(gai))};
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

// The descriptor belongs to this function until PosixTcpConn takes it over, so each failure after
// socket() has to close it.
Result<ConnPtr> ConnectTcp(std::string_view network, const LookupAddr& addr, uint16_t port,
                           Deadline partial, Duration keep_alive) {
  sockaddr_storage sa_storage;
  const socklen_t sa_len = ToSockaddr(addr, port, &sa_storage);
  const auto* sa = reinterpret_cast<const sockaddr*>(&sa_storage);
  const std::string remote = SockaddrText(sa);
  const std::string op_prefix = "dial " + std::string(network) + " " + remote + ": ";
  const int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return {nullptr, Error::New(op_prefix + "socket: " + ErrnoText(errno))};
  }
  int rc = ::connect(fd, sa, sa_len);
  // A non-blocking connect normally reports EINPROGRESS. The socket turns writable when the
  // attempt ends, whether it succeeded or failed, and SO_ERROR then tells which.
  if (rc != 0 && errno == EINPROGRESS) {
    if (Error e = WaitFor(fd, POLLOUT, ToNs(partial))) {
      ::close(fd);
      return {nullptr, Error::New(op_prefix + e.message())};
    }
    int so_err = 0;
    socklen_t len = sizeof so_err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_err, &len);
    if (so_err != 0) {
      // Puts the late failure where an immediate one leaves it, so that both share the error path
      // below.
      errno = so_err;
      rc = -1;
    } else {
      rc = 0;
    }
  }
  if (rc != 0) {
    // The text is built before close, which may overwrite errno.
    Error connect_err = Error::New(op_prefix + "connect: " + ErrnoText(errno));
    ::close(fd);
    return {nullptr, connect_err};
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SetKeepAlive(fd, keep_alive);
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  return {
      std::make_unique<PosixTcpConn>(fd, SockaddrText(reinterpret_cast<sockaddr*>(&local)), remote),
      {}};
}

}  // namespace om::proxy
