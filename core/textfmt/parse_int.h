// Parsers of the text forms of integers and booleans, which share their two errors.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/errors/error.h"

namespace om::fmt {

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

}  // namespace om::fmt
