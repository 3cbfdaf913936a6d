// Small helpers shared by the cluster monitor's sources.
#pragma once

#include <string>

namespace om::agent::internal {

// `list` without its trailing commas and blanks (the end of a "a (x), b (y), " list).
std::string TrimListEnd(std::string list);

}  // namespace om::agent::internal
