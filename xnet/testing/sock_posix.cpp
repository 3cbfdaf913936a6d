// The test peers' sockets with the POSIX calls.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/sock/socket.h"
#include "xnet/testing/sock.h"

namespace om::xnet::testing::sock {
namespace {

namespace seam = ::om::sock;

// Port 0, as ListenLoopback passes it, makes the system choose a free port, which is then read
// back from the bound socket.
seam::Address Loopback(int port) {
  return seam::Loopback(seam::Family::kIPv4, static_cast<uint16_t>(port));
}

}  // namespace

int ListenLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  (void)seam::Bind(seam::Handle(fd), Loopback(0));  // a failed bind fails the listen
  ::listen(fd, 64);
  *port = seam::LocalAddress(seam::Handle(fd)).port;
  return fd;
}

int Accept(int listen_fd) {
  for (;;) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // ECONNABORTED concerns one client that left before it was accepted; the listener still works,
    // so the wait goes on.
    if (fd >= 0 || (errno != EINTR && errno != ECONNABORTED)) return fd;
  }
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (seam::Connect(seam::Handle(fd), Loopback(port)).err != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

long Send(int fd, const void* data, std::size_t n) {
  for (;;) {
    // The call may take fewer than n bytes, and the caller sends the rest. The flag turns a write
    // to a closed peer into an ordinary error.
    const ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL);
    if (r >= 0 || errno != EINTR) return static_cast<long>(r);
  }
}

long Recv(int fd, void* data, std::size_t n) {
  for (;;) {
    const ssize_t r = ::recv(fd, data, n, 0);
    if (r >= 0 || errno != EINTR) return static_cast<long>(r);
  }
}

void SetNoDelay(int fd) {
  // Small writes go out at once instead of waiting for earlier data to be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The descriptor stays allocated until Close, so a thread being woken from it cannot meet a reused
// number.
void Shutdown(int fd) { ::shutdown(fd, SHUT_RDWR); }

void Close(int fd) { ::close(fd); }

void SetEnv(const char* name, const char* value) { ::setenv(name, value, 1); }

void UnsetEnv(const char* name) { ::unsetenv(name); }

}  // namespace om::xnet::testing::sock
