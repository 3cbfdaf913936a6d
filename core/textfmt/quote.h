// Quoted strings (the %q form and the byte-wise quoting of the duration parser's errors) and the
// count of code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace om::fmt {

// The text in double quotes with escapes (the %q form).
std::string Quote(std::string_view text);

// The text in double quotes, every byte below 0x20 or above 0x7F as \xNN (so "µ" is "\xc2\xb5"),
// '"' and '\' escaped: the quoting of the duration parser's errors, which, unlike Quote, keeps
// no character beyond ASCII.
std::string QuoteBytes(std::string_view text);

// Number of Unicode code points (each invalid byte counts as one).
std::size_t RuneCount(std::string_view text);

}  // namespace om::fmt
