// Small helpers shared by the cluster monitor's sources.
#pragma once

#include <string>
#include <string_view>

namespace om::agent::internal {

// Two lower-case hexadecimal digits per byte.
std::string HexLower(std::string_view bytes);
// `list` without its trailing commas and blanks (the end of a "a (x), b (y), " list).
std::string TrimListEnd(std::string list);

}  // namespace om::agent::internal
