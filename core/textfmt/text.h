// Parsers and printers for the text forms of option values and numbers: durations, integers,
// booleans, quoted strings (%q) and the shortest float texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace om::fmt {

using Duration = std::chrono::nanoseconds;

// "1h30m0s", "1.5ms", "0s": hours and minutes when present, seconds with up to nine fraction
// digits; below one second the largest fitting unit of ms, µs and ns.
std::string FormatDuration(Duration d);

// Optional sign, then numbers with optional fractions each followed by a unit (ns, us, µs, μs, ms,
// s, m, h); a bare "0" is zero. Errors: `time: invalid duration "x"`, `time: missing unit in
// duration "x"`, `time: unknown unit "u" in duration "x"`, the texts quoted by QuoteBytes.
Result<Duration> ParseDuration(std::string_view text);

// The text in double quotes, every byte below 0x20 or above 0x7F as \xNN (so "µ" is "\xc2\xb5"),
// '"' and '\' escaped: the quoting of the duration parser's errors, which, unlike Quote, keeps
// no character beyond ASCII.
std::string QuoteBytes(std::string_view text);

// The two errors of the integer and boolean parsers, single shared values.
const Error& ErrParse();  // "parse error"
const Error& ErrRange();  // "value out of range"

// Optional sign, decimal digits or a 0x/0o/0/0b prefix, underscores between digits.
Result<int64_t> ParseInt(std::string_view text, int bits = 64);
// As ParseInt without a sign.
Result<uint64_t> ParseUint(std::string_view text, int bits = 64);
// Optional sign and decimal digits only: no base prefix, no underscores, so "010" is ten. For
// numbers that peers send, which are always decimal.
Result<int64_t> ParseDecimalInt(std::string_view text, int bits = 64);
// As ParseDecimalInt without a sign.
Result<uint64_t> ParseDecimalUint(std::string_view text, int bits = 64);
// 1 t T TRUE true True / 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view text);

// The text in double quotes with escapes (the %q form).
std::string Quote(std::string_view text);
// The text as a JSON string, escaped as the standard JSON writer of Go escapes it: '"' and '\'
// with a backslash; newline, return and tab as \n, \r and \t; other bytes below 0x20 and '<',
// '>', '&' as \u00XX; U+2028 and U+2029 as \u2028 and \u2029; each byte that is not part of
// valid UTF-8 as \ufffd. Everything else is kept as it is.
std::string QuoteJSON(std::string_view text);

// Shortest text that reads back to the same double, in exponent form when the decimal exponent is
// below -4 or at least 6 (1e+06, 1e-05, 0.25). The %v form of a float.
std::string FormatFloatShortest(double v);
// A number as the standard JSON writer of Go writes it: the shortest text that reads back the
// same value, in plain decimal notation (1 for 1.0, 1e20 with all its zeros) unless its magnitude
// is below 1e-6 or at least 1e21, then in exponent form with a negative exponent of one digit
// unpadded (1e-7, 1.5e+21). For finite values; NaN and infinities are not JSON.
std::string FormatFloatJSON(double v);
// Shortest round-trip digits in plain decimal notation, never an exponent (1e21 gives "1" and 21
// zeros).
std::string FormatFloatPlain(double v);
// Fixed notation with the given number of fraction digits (%.Nf).
std::string FormatFloatFixed(double v, int precision);

// Number of Unicode code points (each invalid byte counts as one).
std::size_t RuneCount(std::string_view text);

}  // namespace om::fmt
