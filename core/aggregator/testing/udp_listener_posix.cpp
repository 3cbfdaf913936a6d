// The UDP listener with the POSIX calls.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/aggregator/testing/udp_listener.h"

namespace om::aggregator::testing {

// A datagram socket bound to a loopback port chosen by the system.
UdpListener::UdpListener(bool ipv6, int port) {
  // SOCK_CLOEXEC keeps the descriptor out of any program the process starts, which would otherwise
  // hold the port after the listener is gone.
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  }
  // With port 0 the system chooses during the bind, so getsockname must come after it; it
  // overwrites ss with the address actually bound.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ::close(fd_);
    // Back to -1, ok() reports false and the destructor does not close the same descriptor number
    // again.
    fd_ = -1;
    return;
  }
  port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Room for every datagram a test sends before it reads them.
  int rcvbuf = 1 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
}

UdpListener::~UdpListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> UdpListener::Recv(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  // Zero (timed out) and -1 (failed) both become nullopt. With a timeout of 0 poll looks once and
  // returns, which is how Drain comes to an end.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  // An empty datagram gives an empty string, not nullopt, so Drain carries on past it.
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace om::aggregator::testing
