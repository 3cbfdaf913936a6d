// The socket calls that POSIX and Winsock spell alike: socket addresses, name lookups, connect,
// send and receive, bind and the options both take the same way. Built for both platforms over
// the platform's declarations (os_socket.h from the posix/ or windows/ folder); what differs
// beyond a name or a constant is in the socket_posix.cpp and socket_windows.cpp twins.
#include <algorithm>
#include <cstring>

#include "core/sock/platform.h"
#include "core/sock/socket.h"
#include "os_socket.h"

namespace om::sock {
namespace {

// One send or receive moves at most this much, a length every platform's call takes.
constexpr std::size_t kMaxIo = std::size_t{1} << 30;

// A longer buffer is moved only in part: given 3 GiB, one call takes at most 1 GiB, so callers go
// on from the count in Outcome.
os::IoSize IoLength(std::size_t n) { return static_cast<os::IoSize>(std::min(n, kMaxIo)); }

// The socket address of an address.
socklen_t ToSockaddr(const Address& a, sockaddr_storage* out) {
  *out = {};
  // The choice rests on the bytes alone: an address with the ::ffff: prefix goes out as AF_INET.
  // The fields not set below, such as sin6_flowinfo, stay zero from the clearing above.
  if (a.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(a.port);
    std::memcpy(&sin->sin_addr, a.ip.data() + 12, 4);
    // The length is that of the family's own structure, not of sockaddr_storage, since some
    // systems refuse a length that does not fit the family.
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(a.port);
  std::memcpy(&sin6->sin6_addr, a.ip.data(), 16);
  sin6->sin6_scope_id = a.zone;
  return sizeof(sockaddr_in6);
}

// The address of an IPv4 or IPv6 socket address; nullopt for any other family.
std::optional<Address> FromSockaddr(const sockaddr* sa) {
  Address a;
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    // Any writes the ::ffff: prefix. Without it Is4 would be false and the address would be sent
    // back out as IPv6.
    a = Any(Family::kIPv4);
    std::memcpy(a.ip.data() + 12, &sin->sin_addr, 4);
    a.port = ntohs(sin->sin_port);
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(a.ip.data(), &sin6->sin6_addr, 16);
    a.zone = sin6->sin6_scope_id;
    a.port = ntohs(sin6->sin6_port);
    return a;
  }
  return std::nullopt;
}

int FamilyOf(Family f) { return f == Family::kIPv4 ? AF_INET : AF_INET6; }

// Runs a send or receive again while a signal interrupts it.
template <class Call>
Outcome Io(Call call) {
  // The error number is read right after the failed call, before anything else can overwrite it.
  for (;;) {
    const auto r = call();
    if (r >= 0) return {static_cast<std::size_t>(r), false, 0};
    const int err = os::LastError();
    if (err == os::kInterrupted) continue;
    // `err` is set here too, so callers must test `pending` before they take a non-zero `err` for
    // a failure.
    if (err == os::kWouldBlock) return {0, true, err};
    return {0, false, err};
  }
}

}  // namespace

Outcome Connect(Handle h, const Address& to) {
  sockaddr_storage sa;
  const socklen_t len = ToSockaddr(to, &sa);
  if (::connect(os::Of(h), reinterpret_cast<const sockaddr*>(&sa), len) == 0) return {};
  const int err = os::LastError();
  // The number returned with `pending` is not the result of the connection; that comes from
  // PendingError once the socket is writable.
  if (err == os::kConnectUnderWay) return {0, true, err};
  return {0, false, err};
}

// Reading SO_ERROR also clears it, so a second call can give 0 for the same failed connection:
// keep the first result.
int PendingError(Handle h) {
  int so_err = 0;
  socklen_t len = sizeof so_err;
  ::getsockopt(os::Of(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_err), &len);
  return so_err;
}

Outcome Send(Handle h, const void* data, std::size_t n) {
  return Io([&] {
    return ::send(os::Of(h), static_cast<const char*>(data), IoLength(n), os::kSendFlags);
  });
}

Outcome Recv(Handle h, void* buf, std::size_t n) {
  return Io([&] { return ::recv(os::Of(h), static_cast<char*>(buf), IoLength(n), 0); });
}

Outcome SendTo(Handle h, const void* data, std::size_t n, const Address& to) {
  sockaddr_storage sa;
  const socklen_t len = ToSockaddr(to, &sa);
  // The address is converted once, outside the call that Io may repeat, so a retry goes to the
  // same destination.
  return Io([&] {
    return ::sendto(os::Of(h), static_cast<const char*>(data), IoLength(n), 0,
                    reinterpret_cast<const sockaddr*>(&sa), len);
  });
}

void Shutdown(Handle h) { ::shutdown(os::Of(h), os::kShutBoth); }

int Bind(Handle h, const Address& at) {
  sockaddr_storage sa;
  const socklen_t len = ToSockaddr(at, &sa);
  return ::bind(os::Of(h), reinterpret_cast<const sockaddr*>(&sa), len) == 0 ? 0 : os::LastError();
}

Address LocalAddress(Handle h) {
  sockaddr_storage sa{};
  // Goes in as the room in `sa` and comes back as the length used. After a Bind to port 0, this is
  // how the port the system picked is learnt.
  socklen_t len = sizeof sa;
  if (::getsockname(os::Of(h), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return FromSockaddr(reinterpret_cast<const sockaddr*>(&sa)).value_or(Address{});
}

void SetNoDelay(Handle h) {
  int one = 1;
  ::setsockopt(os::Of(h), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
               sizeof one);
}

void SetReceiveBuffer(Handle h, int bytes) {
  ::setsockopt(os::Of(h), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
               sizeof bytes);
}

// With lingering on, 0 seconds makes Close drop the connection and discard unsent data. Negative
// values are clamped to that 0 as well.
int SetLinger(Handle h, int seconds) {
  linger l{};
  l.l_onoff = 1;
  // The field is 16 bits wide on Winsock: 70000 would wrap to 4464 there, while the clamp gives
  // 65535.
  l.l_linger = static_cast<decltype(l.l_linger)>(std::clamp(seconds, 0, 0xffff));
  if (::setsockopt(os::Of(h), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l) !=
      0) {
    return os::LastError();
  }
  return 0;
}

Result<std::vector<Address>> Lookup(const std::string& host, const std::string& service,
                                    std::optional<Family> family, Kind kind) {
  if (Error e = Startup()) return {{}, e};
  addrinfo hints{};
  hints.ai_family = family ? FamilyOf(*family) : AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = kind == Kind::kStream ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(),
                               service.empty() ? nullptr : service.c_str(), &hints, &list);
  // The text is made at once because, for a system failure on POSIX, ResolverErrorText reads
  // errno. A failed lookup leaves no list to free.
  if (rc != 0) return {{}, Error::New(internal::ResolverErrorText(rc))};
  std::vector<Address> out;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    // Entries of other families are skipped.
    if (auto addr = FromSockaddr(a->ai_addr)) out.push_back(*addr);
  }
  ::freeaddrinfo(list);
  return {std::move(out), {}};
}

std::string NumericHost(const Address& a) {
  sockaddr_storage sa;
  const socklen_t len = ToSockaddr(a, &sa);
  char host[NI_MAXHOST] = {};
  // NI_NUMERICHOST keeps this to formatting; without it the resolver would be asked for a name and
  // could block.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), len, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
    return "?";
  }
  return host;
}

bool ParseIPv4(const std::string& text, uint8_t out[4]) {
  // inet_pton gives 0 for text that is no address and -1 for an unknown family, so only 1 counts
  // as success.
  return ::inet_pton(AF_INET, text.c_str(), out) == 1;
}

bool ParseIPv6(const std::string& text, uint8_t out[16]) {
  return ::inet_pton(AF_INET6, text.c_str(), out) == 1;
}

std::string FormatIPv4(const uint8_t in[4]) {
  // Large enough for either family, and zeroed so that a failed conversion yields an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, in, buf, sizeof buf);
  return buf;
}

std::string FormatIPv6(const uint8_t in[16]) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, in, buf, sizeof buf);
  return buf;
}

}  // namespace om::sock
