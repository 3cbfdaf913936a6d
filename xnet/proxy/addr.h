// Host/port texts and IP addresses as the dialers and bypass lists need them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace om::proxy {

struct HostPort {
  std::string host;
  std::string port;
};
// "host:port", "[v6]:port": errors read "address X: missing port in address" and the like.
Result<HostPort> SplitHostPort(std::string_view hostport);
// Puts brackets around hosts that contain ":".
std::string JoinHostPort(std::string_view host, std::string_view port);

// An IPv4 or IPv6 address, IPv4 kept in its IPv4-mapped IPv6 form so that both forms compare
// equal.
struct IP {
  std::array<uint8_t, 16> bytes{};
  bool Is4() const;  // IPv4, or IPv6 of the IPv4-mapped form
  bool IsLoopback() const;
  bool operator==(const IP& other) const = default;
  std::string String() const;
};
std::optional<IP> ParseIP(std::string_view text);

// An IP network in CIDR notation. An IPv4 network holds only IPv4 addresses.
struct IPNet {
  IP ip;
  int prefix_bits = 0;
  bool v4 = false;
  bool Contains(const IP& ip) const;
};
std::optional<IPNet> ParseCIDR(std::string_view text);

}  // namespace om::proxy
