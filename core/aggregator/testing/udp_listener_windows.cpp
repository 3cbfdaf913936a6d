// The UDP listener with Winsock, started through the socket seam like the clients'.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "core/aggregator/testing/udp_listener.h"
#include "core/sock/socket.h"

namespace om::aggregator::testing {
namespace {

// The handle is stored as an int, so the destructor and Recv turn it back into a SOCKET for
// Winsock.
SOCKET S(int fd) { return static_cast<SOCKET>(fd); }

}  // namespace

UdpListener::UdpListener(bool ipv6, int port) {
  (void)sock::Startup();  // a failure shows as the socket call's own
  const SOCKET s = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  // fd_ still holds its initial -1 here, so ok() is false and the destructor has nothing to close.
  if (s == INVALID_SOCKET) return;
  sockaddr_storage ss{};
  int len;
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
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ::closesocket(s);
    // fd_ has not been set yet, so the socket just closed is not closed a second time by the
    // destructor.
    return;
  }
  // Set only after both bind and getsockname have succeeded, so ok() also means that the port is
  // known.
  fd_ = static_cast<int>(s);
  port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Room for every datagram a test sends before it reads them.
  int rcvbuf = 1 << 20;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvbuf), sizeof rcvbuf);
}

UdpListener::~UdpListener() {
  if (fd_ >= 0) ::closesocket(S(fd_));
}

std::optional<std::string> UdpListener::Recv(std::chrono::milliseconds timeout) {
  WSAPOLLFD p{S(fd_), POLLRDNORM, 0};
  // A timeout gives 0 and a failure SOCKET_ERROR, which is -1; both become nullopt.
  if (::WSAPoll(&p, 1, static_cast<INT>(timeout.count())) <= 0) return std::nullopt;
  // Larger than the biggest ordinary UDP payload (65507 bytes over IPv4), so a datagram is read
  // whole in one call.
  char buf[65536];
  const int n = ::recv(S(fd_), buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace om::aggregator::testing
