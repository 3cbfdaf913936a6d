/*
 * Splits and joins host:port texts, and parses IP addresses and CIDR networks and tests them.
 * ParseIP puts either family into one 16-byte form, which Is4 tells apart by its prefix;
 * IsLoopback, String and IPNet::Contains branch on that. ParseCIDR builds on ParseIP and bounds
 * the prefix length that Contains relies on. Malformed text gives an Error from SplitHostPort, and
 * nullopt from the two parsers.
 */
#include "xnet/proxy/addr.h"

#include <cstring>

#include "core/sock/socket.h"

namespace om::proxy {
namespace {

Error AddrError(std::string_view addr, std::string_view why) {
  return Error::New("address " + std::string(addr) + ": " + std::string(why));
}

constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

// Splits at the last colon and does not check the port: "host:" gives an empty one.
Result<HostPort> SplitHostPort(std::string_view hp) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const std::size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return {{}, AddrError(hp, kMissingPort)};
  HostPort out;
  std::size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    const std::size_t end = hp.find(']');
    if (end == std::string_view::npos) return {{}, AddrError(hp, "missing ']' in address")};
    if (end + 1 == hp.size()) return {{}, AddrError(hp, kMissingPort)};
    if (end + 1 != i) {
      // "[::1]:80:90" has too many colons; in "[::1]80" the last colon lies inside the brackets,
      // so the port is missing.
      return {{}, AddrError(hp, hp[end + 1] == ':' ? kTooManyColons : kMissingPort)};
    }
    out.host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hp.substr(0, i));
    if (out.host.find(':') != std::string::npos) return {{}, AddrError(hp, kTooManyColons)};
  }
  // j and k skip the brackets already accepted, so only stray ones are found.
  if (hp.find('[', j) != std::string_view::npos) {
    return {{}, AddrError(hp, "unexpected '[' in address")};
  }
  if (hp.find(']', k) != std::string_view::npos) {
    return {{}, AddrError(hp, "unexpected ']' in address")};
  }
  out.port = std::string(hp.substr(i + 1));
  return {std::move(out), {}};
}

// Takes the host without brackets, as SplitHostPort returns it.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

bool IP::Is4() const { return std::memcmp(bytes.data(), kV4Prefix.data(), kV4Prefix.size()) == 0; }

bool IP::IsLoopback() const {
  if (Is4()) return bytes[12] == 127;
  static const std::array<uint8_t, 16> kLoop6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoop6;
}

std::string IP::String() const {
  return Is4() ? sock::FormatIPv4(bytes.data() + 12) : sock::FormatIPv6(bytes.data());
}

std::optional<IP> ParseIP(std::string_view text) {
  const std::string s(text);
  IP ip;
  uint8_t v4[4];
  if (sock::ParseIPv4(s, v4)) {
    std::memcpy(ip.bytes.data(), kV4Prefix.data(), kV4Prefix.size());
    std::memcpy(ip.bytes.data() + 12, v4, 4);
    return ip;
  }
  if (sock::ParseIPv6(s, ip.bytes.data())) return ip;
  return std::nullopt;
}

bool IPNet::Contains(const IP& addr) const {
  if (addr.Is4() != v4) return false;
  const int offset = v4 ? 12 : 0;
  int bits = prefix_bits;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    // A /20 compares two whole bytes, then the third under 0xf0; a /0 compares none and holds its
    // whole family.
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((addr.bytes[offset + i] & mask) != (ip.bytes[offset + i] & mask)) return false;
  }
  return true;
}

std::optional<IPNet> ParseCIDR(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addr = text.substr(0, slash), bits = text.substr(slash + 1);
  auto ip = ParseIP(addr);
  if (!ip) return std::nullopt;
  IPNet net;
  // Host bits stay as written, since Contains masks both sides.
  net.ip = *ip;
  net.v4 = addr.find(':') == std::string_view::npos;
  const int max = net.v4 ? 32 : 128;
  // Three digits at most keep n from overflowing.
  if (bits.empty() || bits.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // "0" passes, "08" does not.
  if ((bits.size() > 1 && bits[0] == '0') || n > max) return std::nullopt;
  net.prefix_bits = n;
  return net;
}

}  // namespace om::proxy
