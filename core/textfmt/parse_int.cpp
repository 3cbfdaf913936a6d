/*
 * Turns text into integers of a chosen bit width and into booleans. Signed and unsigned parsing
 * share one digit scan, which reports failures by an internal code that the wrappers translate
 * into the two shared error values. The signed path strips the sign first and applies its own
 * limits to the magnitude. A syntax failure yields zero, while a range failure yields the nearest
 * limit of the width.
 */
#include "core/textfmt/parse_int.h"

#include <limits>

namespace om::fmt {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Accepts an underscore only between digits or straight after a base prefix, which counts as a
// digit: "0x_1f" passes, "_1" fails. `saw` holds the class of the last byte: '^' start, '0' digit
// or prefix, '_' underscore, '!' anything else.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class NumErr { kNone, kSyntax, kRange };

// Unsigned value with base detection (base 0 rules), or in plain decimal digits only when
// `detect_base` is false, that must fit `bits` bits. Like Go's strconv, the scan stops at the
// first digit that overflows: the text is out of range even if a byte further on would not have
// parsed. Returns the largest value on a range error.
uint64_t ParseUnsigned(std::string_view s, int bits, NumErr& err, bool detect_base = true) {
  err = NumErr::kNone;
  if (s.empty()) {
    err = NumErr::kSyntax;
    return 0;
  }
  const std::string_view orig = s;
  uint64_t base = 10;
  if (!detect_base) {
    // This pass covers the whole text before any arithmetic, so a stray byte is a syntax error
    // even after digits that would overflow.
    for (char c : s) {
      if (c < '0' || c > '9') {
        err = NumErr::kSyntax;
        return 0;
      }
    }
  } else if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A lone "0" lands here too: nothing is left to scan and the result is 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Smallest n for which n * base passes 64 bits; for base 10 it is 1844674407370955162.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  const uint64_t max =
      bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<uint64_t>(Lower(c) - 'a' + 10);
    } else {
      err = NumErr::kSyntax;
      return 0;
    }
    if (d >= base) {
      err = NumErr::kSyntax;
      return 0;
    }
    if (n >= cutoff) {
      err = NumErr::kRange;
      return max;
    }
    n *= base;
    const uint64_t n1 = n + d;
    // The sum can still wrap: 18446744073709551610 + 6 gives 0, which is below n.
    if (n1 < n || n1 > max) {
      err = NumErr::kRange;
      return max;
    }
    n = n1;
  }
  // The scan skips underscores, so their placement is judged last, on the text with its prefix; an
  // earlier range error wins.
  if (underscores && !UnderscoreOK(orig)) {
    err = NumErr::kSyntax;
    return 0;
  }
  return n;
}

}  // namespace

const Error& ErrParse() {
  static const Error e = Error::Sentinel("parse error");
  return e;
}
const Error& ErrRange() {
  static const Error e = Error::Sentinel("value out of range");
  return e;
}

namespace {

// `bits` must be 1 to 64, as the shift by bits - 1 needs. A second sign, as in "+-5", reaches the
// digit scan and fails there.
Result<int64_t> ParseSigned(std::string_view text, int bits, bool detect_base) {
  if (text.empty()) return {0, ErrParse()};
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  NumErr err;
  const uint64_t mag = ParseUnsigned(s, bits, err, detect_base);
  if (err == NumErr::kSyntax) return {0, ErrParse()};
  // A range error of the unsigned scan carries its largest value, which the cut-offs below
  // turn into this width's limit and a range error.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  // With 8 bits the cut-off is 128: 128 is too large, but -128 fits.
  if (!neg && mag >= cutoff) return {static_cast<int64_t>(cutoff - 1), ErrRange()};
  // Built from cutoff - 1, because 2^63 itself does not fit int64_t.
  if (neg && mag > cutoff) return {-static_cast<int64_t>(cutoff - 1) - 1, ErrRange()};
  return {neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag), {}};
}

Result<uint64_t> ParseUnsignedResult(std::string_view text, int bits, bool detect_base) {
  NumErr err;
  const uint64_t v = ParseUnsigned(text, bits, err, detect_base);
  if (err == NumErr::kSyntax) return {0, ErrParse()};
  if (err == NumErr::kRange) return {v, ErrRange()};
  return {v, {}};
}

}  // namespace

Result<int64_t> ParseInt(std::string_view text, int bits) { return ParseSigned(text, bits, true); }
Result<uint64_t> ParseUint(std::string_view text, int bits) {
  return ParseUnsignedResult(text, bits, true);
}
Result<int64_t> ParseDecimalInt(std::string_view text, int bits) {
  return ParseSigned(text, bits, false);
}
Result<uint64_t> ParseDecimalUint(std::string_view text, int bits) {
  return ParseUnsignedResult(text, bits, false);
}

// Matches whole spellings only, so "tRUE" fails; a failure also carries false, so callers must
// check the error.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True")
    return {true, {}};
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return {false, {}};
  return {false, ErrParse()};
}

}  // namespace om::fmt
