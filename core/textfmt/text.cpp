#include "core/textfmt/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

namespace om::fmt {
namespace {

// Writes v into the end of buf as decimal digits, with a fraction of prec digits when prec > 0;
// trailing fraction zeros (and a bare ".") are dropped. Returns the start index.
std::size_t FormatFrac(char* buf, std::size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t FormatInt(char* buf, std::size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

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
      base = 8;
      s.remove_prefix(1);
    }
  }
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
    if (n1 < n || n1 > max) {
      err = NumErr::kRange;
      return max;
    }
    n = n1;
  }
  if (underscores && !UnderscoreOK(orig)) {
    err = NumErr::kSyntax;
    return 0;
  }
  return n;
}

// Decodes one UTF-8 code point at s[i]; returns its length, or 0 for an invalid byte.
int DecodeRune(std::string_view s, std::size_t i, char32_t& r) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  int n;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    r = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    r = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    r = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (int k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

struct RuneRange {
  char32_t first, last;
};
// The code points %q keeps as they are: letters, marks, numbers, punctuation, symbols and the
// ASCII blank of Unicode 13.0.0, the version whose tables the Go 1.19 quoting follows. Everything
// else (controls, format characters, other spaces, private use, surrogates, unassigned points) is
// escaped.
constexpr RuneRange kPrintable[] = {
#include "core/textfmt/printable_table.inc"
};

bool IsPrintable(char32_t r) {
  const auto* it =
      std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                       [](char32_t v, const RuneRange& range) { return v < range.first; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->last;
}

// Shortest round-trip digits of |v| and the position of the decimal point: v = 0.DIGITS × 10^dp.
void ShortestDigits(double v, std::string& digits, int& dp) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);
  auto e = s.find('e');
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  dp = exp + 1;
}

// The digits as d.ddd followed by "e", the exponent's sign and at least two exponent digits.
std::string ExponentFromDigits(const std::string& digits, int exp) {
  std::string out = digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  out += exp < 0 ? "e-" : "e+";
  int ae = exp < 0 ? -exp : exp;
  if (ae < 10) out += '0';
  out += std::to_string(ae);
  return out;
}

std::string PlainFromDigits(const std::string& digits, int dp) {
  std::string out;
  if (dp <= 0) {
    out = "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += digits;
  } else if (static_cast<std::size_t>(dp) >= digits.size()) {
    out = digits;
    out.append(dp - digits.size(), '0');
  } else {
    out = digits.substr(0, dp) + "." + digits.substr(dp);
  }
  return out;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // Mirrors the classic layout: largest units first, fraction digits without trailing zeros.
  char buf[32];
  std::size_t w = sizeof buf;
  int64_t signed_ns = d.count();
  bool neg = signed_ns < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(signed_ns) : static_cast<uint64_t>(signed_ns);
  if (u < 1000000000ULL) {
    int prec;
    buf[--w] = 's';
    --w;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      --w;
      std::memcpy(&buf[w], "\xC2\xB5", 2);
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFrac(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] {
    return Result<Duration>{{}, Error::New("time: invalid duration " + QuoteBytes(orig))};
  };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return {Duration(0), {}};
  if (s.empty()) return invalid();
  // Magnitudes up to 2^63 are read: the most negative duration has no positive counterpart.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Whole part: an overflow makes the text invalid.
    std::size_t i = 0;
    uint64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i != 0;
    s.remove_prefix(i);
    // Fraction: digits past what fits are read and dropped, they only cost precision.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j != 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // Unit: everything up to the next digit or ".".
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    if (k == 0) {
      return {{}, Error::New("time: missing unit in duration " + QuoteBytes(orig))};
    }
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") {
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000000;
    } else if (u == "s") {
      unit = 1000000000ULL;
    } else if (u == "m") {
      unit = 60ULL * 1000000000ULL;
    } else if (u == "h") {
      unit = 3600ULL * 1000000000ULL;
    } else {
      return {
          {},
          Error::New("time: unknown unit " + QuoteBytes(u) + " in duration " + QuoteBytes(orig))};
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double is exact enough here: f * unit / scale is at most 3.6e12 (nanoseconds per hour).
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    // Checked before adding: two parts of 2^63 each would wrap the sum to zero.
    if (v > kLimit - total) return invalid();
    total += v;
  }
  if (neg) return {Duration(static_cast<int64_t>(0 - total)), {}};
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalid();
  return {Duration(static_cast<int64_t>(total)), {}};
}

std::string QuoteBytes(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

const Error& ErrParse() {
  static const Error e = Error::Sentinel("parse error");
  return e;
}
const Error& ErrRange() {
  static const Error e = Error::Sentinel("value out of range");
  return e;
}

namespace {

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
  if (!neg && mag >= cutoff) return {static_cast<int64_t>(cutoff - 1), ErrRange()};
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

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True")
    return {true, {}};
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return {false, {}};
  return {false, ErrParse()};
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    int n = DecodeRune(s, i, r);
    if (n == 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x80) {
            out += "\\x";
            out += hex[(r >> 4) & 15];
            out += hex[r & 15];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out += hex[(r >> sh) & 15];
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out += hex[(r >> sh) & 15];
          }
      }
    }
    i += static_cast<std::size_t>(n);
  }
  out += '"';
  return out;
}

std::string QuoteJSON(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  std::size_t start = 0;  // first byte not yet copied
  auto escape = [&](std::size_t i, std::size_t len, std::string_view with) {
    out.append(s.substr(start, i - start));
    out.append(with);
    start = i + len;
  };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          escape(i, 1, "\\\"");
          break;
        case '\\':
          escape(i, 1, "\\\\");
          break;
        case '\n':
          escape(i, 1, "\\n");
          break;
        case '\r':
          escape(i, 1, "\\r");
          break;
        case '\t':
          escape(i, 1, "\\t");
          break;
        default:
          // Other controls, and the three characters HTML gives a meaning to, so that a body
          // pasted into a page cannot close a tag or start an entity.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            const char code[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            escape(i, 1, std::string_view(code, sizeof code));
          }
      }
      ++i;
      continue;
    }
    char32_t r;
    const int n = DecodeRune(s, i, r);
    if (n == 0) {
      escape(i, 1, "\\ufffd");  // each byte that is not UTF-8 stands for one U+FFFD
      ++i;
    } else if (r == 0x2028 || r == 0x2029) {
      // Line and paragraph separators end a line in JavaScript source.
      escape(i, static_cast<std::size_t>(n), r == 0x2028 ? "\\u2028" : "\\u2029");
      i += static_cast<std::size_t>(n);
    } else {
      i += static_cast<std::size_t>(n);
    }
  }
  out.append(s.substr(start));
  out += '"';
  return out;
}

std::string FormatFloatShortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0) return sign + "0";
  std::string digits;
  int dp;
  ShortestDigits(v, digits, dp);
  int exp = dp - 1;
  if (exp < -4 || exp >= 6) return sign + ExponentFromDigits(digits, exp);
  return sign + PlainFromDigits(digits, dp);
}

std::string FormatFloatJSON(double v) {
  if (!std::isfinite(v)) return FormatFloatShortest(v);
  std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0) return sign + "0";
  std::string digits;
  int dp;
  ShortestDigits(v, digits, dp);
  const double abs = std::fabs(v);
  if (abs >= 1e-6 && abs < 1e21) return sign + PlainFromDigits(digits, dp);
  std::string out = ExponentFromDigits(digits, dp - 1);
  // A negative exponent of one digit loses its leading zero (1e-07 is written 1e-7).
  const std::size_t n = out.size();
  if (out.compare(n - 4, 3, "e-0") == 0) out.erase(n - 2, 1);
  return sign + out;
}

std::string FormatFloatPlain(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0) return sign + "0";
  std::string digits;
  int dp;
  ShortestDigits(v, digits, dp);
  return sign + PlainFromDigits(digits, dp);
}

std::string FormatFloatFixed(double v, int precision) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
  if (res.ec != std::errc()) return FormatFloatPlain(v);
  return std::string(buf, res.ptr - buf);
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    char32_t r;
    int len = DecodeRune(s, i, r);
    i += len ? static_cast<std::size_t>(len) : 1;
  }
  return n;
}

}  // namespace om::fmt
