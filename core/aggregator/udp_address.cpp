#include "core/aggregator/udp_address.h"

#include <utility>

#include "core/textfmt/format.h"

namespace om::aggregator {

// host:port, with the host in square brackets when it holds colons (IPv6).
Error SplitUdpHostPort(std::string_view addr, std::string& host, std::string& port) {
  auto fail = [&](std::string_view why) { return fmt::Errorf("address %s: %s", addr, why); };
  std::size_t colon;
  if (!addr.empty() && addr.front() == '[') {
    std::size_t end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    if (addr[end + 1] != ':') return fail("missing port in address");
    colon = end + 1;
    host = std::string(addr.substr(1, end - 1));
  } else {
    colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = std::string(addr.substr(0, colon));
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  port = std::string(addr.substr(colon + 1));
  return {};
}

// A port written as a number must fit in 16 bits: the system's resolver takes any number and
// keeps its low 16 bits, so 99999 would silently become port 34463. Names are left to the resolver.
Error CheckNumericPort(std::string_view port) {
  std::string_view digits = port;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return {};
  const bool negative = port.front() == '-';
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return {};  // zero
  digits.remove_prefix(first);
  if (negative || digits.size() > 5 || std::stoul(std::string(digits)) > 65535) {
    return fmt::Errorf("address %s: invalid port", port);
  }
  return {};
}

Result<UdpTarget> ParseUdpTarget(std::string_view network, std::string_view address) {
  UdpTarget t;
  if (network == "udp4") {
    t.family = UdpFamily::kV4;
  } else if (network == "udp6") {
    t.family = UdpFamily::kV6;
  } else if (network != "udp") {
    return {{}, fmt::Errorf("dial %s: unknown network", network)};
  }
  if (Error err = SplitUdpHostPort(address, t.host, t.port)) return {{}, err};
  if (Error err = CheckNumericPort(t.port)) return {{}, err};
  return {std::move(t), {}};
}

}  // namespace om::aggregator
