// The address of a UDP aggregator ("host:port"), read the same way on every platform before the
// platform's resolver sees it.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace om::aggregator {

// Splits "host:port", with the host in square brackets when it holds colons (IPv6). Errors read
// "address <addr>: missing port in address" and the like.
Error SplitUdpHostPort(std::string_view addr, std::string& host, std::string& port);

// A port written as a number must fit in 16 bits ("address <port>: invalid port"); a name is left
// to the resolver.
Error CheckNumericPort(std::string_view port);

// The address family a network name asks for: "udp" either, "udp4" IPv4, "udp6" IPv6.
enum class UdpFamily { kAny, kV4, kV6 };

// A UDP destination as the platform's resolver is to see it.
struct UdpTarget {
  UdpFamily family = UdpFamily::kAny;
  std::string host;
  std::string port;
};

// The network name ("dial <network>: unknown network"), then the address split and its numeric
// port checked as above.
Result<UdpTarget> ParseUdpTarget(std::string_view network, std::string_view address);

}  // namespace om::aggregator
