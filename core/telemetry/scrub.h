// Turns arbitrary text into one safe metric-name component.
#pragma once

#include <string>
#include <string_view>

namespace om::telemetry {

// Byte by byte: 'a'-'z', '0'-'9' and '?' are copied, 'A'-'Z' become lower case, and every other
// byte (dots, underscores, blanks, each byte of a multi-byte character) becomes one '_' unless the
// output is empty or already ends in '_'. So leading separators vanish, runs collapse into one '_'
// and the result never contains a dot: "/api//hosts/" gives "api_hosts_".
std::string ScrubMetricNameComponent(std::string_view text);

}  // namespace om::telemetry
