// The UDP transport over Winsock datagram sockets, the twin of the POSIX one.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "core/aggregator/client.h"
#include "core/aggregator/udp_address.h"
#include "core/errors/os_error.h"
#include "core/errors/win32.h"
#include "core/textfmt/format.h"

namespace om::aggregator {
namespace {

// Owns one unconnected datagram socket and sends each Write to the destination fixed at
// construction. INVALID_SOCKET in fd_ marks the client as closed, and Close, Write and the
// destructor check for it before touching the socket.
class UDPClient final : public Client {
 public:
  UDPClient(SOCKET fd, const sockaddr_storage& dst, int dst_len, std::string addr)
      : fd_(fd), dst_(dst), dst_len_(dst_len), addr_(std::move(addr)) {}
  ~UDPClient() override {
    if (fd_ != INVALID_SOCKET) ::closesocket(fd_);
  }

  std::string Addr() const override { return addr_; }

  Error Close() override {
    // A second Close returns an error instead of closing a handle value that the system may have
    // given to another socket.
    if (fd_ == INVALID_SOCKET) {
      return Error::New("close udp " + addr_ + ": use of closed network connection");
    }
    int rc = ::closesocket(fd_);
    // Read straight after closesocket, before another call can replace it; it counts only when rc
    // is not 0.
    int e = ::WSAGetLastError();
    // Cleared even when closesocket failed, so neither a later Close nor the destructor tries
    // again.
    fd_ = INVALID_SOCKET;
    if (rc != 0) return Error::New("close udp " + addr_ + ": " + OsErrorText(e));
    return {};
  }

  bool IsPacketOriented() const override { return true; }
  void Reset() override {}

  Result<std::size_t> Write(std::string_view bytes) override {
    if (fd_ == INVALID_SOCKET)
      return {0, Error::New("write udp " + addr_ + ": use of closed network connection")};
    // Only an interrupted call goes round again; success and every other error return at once.
    for (;;) {
      int n = ::sendto(fd_, bytes.data(), static_cast<int>(bytes.size()), 0,
                       reinterpret_cast<const sockaddr*>(&dst_), dst_len_);
      if (n >= 0) return {static_cast<std::size_t>(n), {}};
      const int e = ::WSAGetLastError();
      if (e == WSAEINTR) continue;
      return {0, Error::New("write udp " + addr_ + ": " + OsErrorText(e))};
    }
  }

 private:
  SOCKET fd_;
  sockaddr_storage dst_;
  int dst_len_;
  std::string addr_;
};

}  // namespace

Result<std::unique_ptr<Client>> NewUDPClient(std::string_view network, std::string_view address) {
  auto [target, bad] = ParseUdpTarget(network, address);
  if (bad) return {nullptr, bad};
  const std::string& host = target.host;
  const std::string& port = target.port;
  // AF_UNSPEC, for plain "udp", lets the lookup return both families, and the loop over the
  // results then chooses.
  const int family = target.family == UdpFamily::kV4   ? AF_INET
                     : target.family == UdpFamily::kV6 ? AF_INET6
                                                       : AF_UNSPEC;
  // Winsock must be started before getaddrinfo is called. An empty text means that it was.
  if (const std::string why = win32::EnsureWinsock(); !why.empty()) {
    return {nullptr, fmt::Errorf("dial %s: %s", network, why)};
  }

  // The destination is resolved before the socket is opened, so that a resolution failure leaves
  // nothing open and the socket's family can follow the destination's.
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  // An empty host is passed as null, which without AI_PASSIVE resolves to loopback: ":8125" sends
  // to this machine.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    std::string why = OsErrorText(rc);
    return {nullptr, fmt::Errorf("lookup %s: %s", address, why)};
  }
  // Like the resolver of "udp" elsewhere, prefer an IPv4 address when the name has both.
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (!pick || (pick->ai_family != AF_INET && ai->ai_family == AF_INET)) pick = ai;
  }
  if (!pick) {
    ::freeaddrinfo(list);
    return {nullptr, fmt::Errorf("lookup %s: no suitable address found", address)};
  }
  sockaddr_storage dst{};
  // Copied out because pick points into the list, which is freed just below.
  std::memcpy(&dst, pick->ai_addr, pick->ai_addrlen);
  int dst_len = static_cast<int>(pick->ai_addrlen);
  const int dst_family = pick->ai_family;
  ::freeaddrinfo(list);

  char hbuf[NI_MAXHOST];
  char sbuf[NI_MAXSERV];
  // The numeric flags turn the address into text without a reverse lookup, so Addr() and the error
  // texts show the resolved address, not the name given.
  rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&dst), dst_len, hbuf, sizeof hbuf, sbuf,
                     sizeof sbuf, NI_NUMERICHOST | NI_NUMERICSERV);
  if (rc != 0) return {nullptr, fmt::Errorf("lookup %s: %s", address, OsErrorText(rc))};
  std::string addr = dst_family == AF_INET6 ? fmt::Sprintf("[%s]:%s", hbuf, sbuf)
                                            : fmt::Sprintf("%s:%s", hbuf, sbuf);

  // Not inherited by child processes.
  SOCKET fd = ::WSASocketW(dst_family, SOCK_DGRAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd == INVALID_SOCKET) {
    return {nullptr, fmt::Errorf("listen %s: %s", network, OsErrorText(::WSAGetLastError()))};
  }
  // The port stays zero, so the bind below lets the system choose the local one.
  sockaddr_storage local{};
  int local_len;
  if (dst_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&local);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    local_len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&local);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    local_len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), local_len) != 0) {
    // Saved before closesocket, which may overwrite the last error.
    int e = ::WSAGetLastError();
    ::closesocket(fd);
    return {nullptr, fmt::Errorf("listen %s :0: %s", network, OsErrorText(e))};
  }
  // From here the client owns the socket and closes it.
  return {std::make_unique<UDPClient>(fd, dst, dst_len, std::move(addr)), {}};
}

}  // namespace om::aggregator
