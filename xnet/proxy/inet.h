// The operating system's textual IP address conversions (inet_pton and inet_ntop), one
// implementation per platform, behind byte arrays so that callers see no socket types.
#pragma once

#include <cstdint>
#include <string>

namespace om::proxy::inet {

// Parses dotted-quad IPv4 text into 4 bytes, or IPv6 text into 16; false when it is not one.
bool ParseV4(const std::string& text, uint8_t out[4]);
bool ParseV6(const std::string& text, uint8_t out[16]);

// The canonical text of 4 (IPv4) or 16 (IPv6) address bytes.
std::string FormatV4(const uint8_t in[4]);
std::string FormatV6(const uint8_t in[16]);

}  // namespace om::proxy::inet
