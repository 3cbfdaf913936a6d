// Random identifiers, such as the UUID of every event.
#pragma once

#include <cstddef>
#include <string>

namespace om::uuid {

// `n` bytes from the system's secure random source as 2n lower-case hexadecimal digits. A failing
// source is not reported: the text still has 2n digits.
std::string Rand(std::size_t n = 16);

}  // namespace om::uuid
