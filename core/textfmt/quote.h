// Quoted strings (the %q form and the byte-wise quoting of the duration parser's errors) and the
// count of code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace om::fmt {

// The text in double quotes with escapes (the %q form).
std::string Quote(std::string_view text);
// The text as a JSON string, escaped as the standard JSON writer of Go escapes it: '"' and '\'
// with a backslash; newline, return and tab as \n, \r and \t; other bytes below 0x20 and '<',
// '>', '&' as \u00XX; U+2028 and U+2029 as \u2028 and \u2029; each byte that is not part of
// valid UTF-8 as \ufffd. Everything else is kept as it is.
std::string QuoteJSON(std::string_view text);

// The text in double quotes, every byte below 0x20 or above 0x7F as \xNN (so "µ" is "\xc2\xb5"),
// '"' and '\' escaped: the quoting of the duration parser's errors, which, unlike Quote, keeps
// no character beyond ASCII.
std::string QuoteBytes(std::string_view text);

// Number of Unicode code points (each invalid byte counts as one).
std::size_t RuneCount(std::string_view text);

}  // namespace om::fmt
