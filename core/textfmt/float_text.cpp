#include "core/textfmt/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace om::fmt {
namespace {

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

// NaN, the infinities and the zeros, which every shortest form writes alike; absent for the rest.
std::optional<std::string> SpecialFloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  return std::nullopt;
}

}  // namespace

std::string FormatFloatShortest(double v) {
  if (auto special = SpecialFloatText(v)) return *special;
  std::string sign = std::signbit(v) ? "-" : "";
  std::string digits;
  int dp;
  ShortestDigits(v, digits, dp);
  int exp = dp - 1;
  if (exp < -4 || exp >= 6) return sign + ExponentFromDigits(digits, exp);
  return sign + PlainFromDigits(digits, dp);
}

std::string FormatFloatJSON(double v) {
  if (auto special = SpecialFloatText(v)) return *special;
  std::string sign = std::signbit(v) ? "-" : "";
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
  if (auto special = SpecialFloatText(v)) return *special;
  std::string sign = std::signbit(v) ? "-" : "";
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

}  // namespace om::fmt
