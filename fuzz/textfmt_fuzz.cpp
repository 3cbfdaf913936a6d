// Durations, integers, booleans and the printers they pair with. The input is read as a text for
// the parsers and, in its first bytes, as a number for the printers; each printed form must parse
// back to the very value it came from.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "core/textfmt/duration.h"
#include "core/textfmt/float_text.h"
#include "core/textfmt/parse_int.h"
#include "core/textfmt/quote.h"
#include "fuzz/fuzz_util.h"

namespace {

using namespace om;

void CheckDuration(std::string_view text) {
  auto d = fmt::ParseDuration(text);
  if (d.err) {
    OM_FUZZ_CHECK(d.err.message().rfind("time: ", 0) == 0);
    return;
  }
  const std::string printed = fmt::FormatDuration(d.value);
  auto back = fmt::ParseDuration(printed);
  OM_FUZZ_CHECK(!back.err);
  OM_FUZZ_CHECK(back.value == d.value);
}

void CheckPrintedDuration(int64_t n) {
  const std::string printed = fmt::FormatDuration(fmt::Duration(n));
  auto back = fmt::ParseDuration(printed);
  if (back.err)
    std::fprintf(stderr, "%lld printed as %s: %s\n", static_cast<long long>(n), printed.c_str(),
                 back.err.message().c_str());
  OM_FUZZ_CHECK(!back.err);
  OM_FUZZ_CHECK(back.value.count() == n);
}

void CheckInts(std::string_view text) {
  for (int bits : {8, 16, 32, 64}) {
    auto i = fmt::ParseInt(text, bits);
    if (i.err) {
      OM_FUZZ_CHECK(i.err.Is(fmt::ErrParse()) || i.err.Is(fmt::ErrRange()));
    } else {
      const int64_t hi =
          bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
      OM_FUZZ_CHECK(i.value <= hi && i.value >= -hi - 1);
      auto back = fmt::ParseInt(std::to_string(i.value), bits);
      OM_FUZZ_CHECK(!back.err && back.value == i.value);
    }
    auto u = fmt::ParseUint(text, bits);
    if (u.err) {
      OM_FUZZ_CHECK(u.err.Is(fmt::ErrParse()) || u.err.Is(fmt::ErrRange()));
    } else {
      OM_FUZZ_CHECK(bits == 64 || u.value < (uint64_t{1} << bits));
      auto back = fmt::ParseUint(std::to_string(u.value), bits);
      OM_FUZZ_CHECK(!back.err && back.value == u.value);
      // A text without sign that reads as unsigned reads as the same signed value when it fits.
      if (!text.empty() && text[0] != '+' &&
          u.value <= uint64_t{std::numeric_limits<int64_t>::max()}) {
        auto s = fmt::ParseInt(text, 64);
        OM_FUZZ_CHECK(!s.err && static_cast<uint64_t>(s.value) == u.value);
      }
    }
  }
}

void CheckBool(std::string_view text) {
  auto b = fmt::ParseBool(text);
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  bool is_true = false, is_false = false;
  for (auto t : kTrue) is_true = is_true || text == t;
  for (auto f : kFalse) is_false = is_false || text == f;
  OM_FUZZ_CHECK(b.err.ok() == (is_true || is_false));
  if (!b.err) OM_FUZZ_CHECK(b.value == is_true);
}

void CheckQuote(std::string_view text) {
  const std::string q = fmt::Quote(text);
  OM_FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  // A quoted text never carries a raw control byte (no line breaks into log lines).
  for (unsigned char ch : q) OM_FUZZ_CHECK(ch >= 0x20 && ch != 0x7f);
  const std::size_t runes = fmt::RuneCount(text);
  OM_FUZZ_CHECK(runes <= text.size() && runes * 4 >= text.size());
}

void CheckFloat(double v) {
  if (!std::isfinite(v)) {
    (void)fmt::FormatFloatShortest(v);
    return;
  }
  const std::string shortest = fmt::FormatFloatShortest(v);
  OM_FUZZ_CHECK(std::strtod(shortest.c_str(), nullptr) == v);
  const std::string plain = fmt::FormatFloatPlain(v);
  OM_FUZZ_CHECK(plain.find_first_of("eE") == std::string::npos);
  OM_FUZZ_CHECK(std::strtod(plain.c_str(), nullptr) == v);
  (void)fmt::FormatFloatFixed(v, static_cast<int>(std::fabs(std::fmod(v, 20.0))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckDuration(text);
  CheckInts(text);
  CheckBool(text);
  CheckQuote(text);
  if (size >= 8) {
    int64_t n;
    std::memcpy(&n, data, sizeof n);
    CheckPrintedDuration(n);
    // Every 64-bit value's decimal text reads back, in both kinds.
    auto i = fmt::ParseInt(std::to_string(n));
    OM_FUZZ_CHECK(!i.err && i.value == n);
    auto u = fmt::ParseUint(std::to_string(static_cast<uint64_t>(n)));
    OM_FUZZ_CHECK(!u.err && u.value == static_cast<uint64_t>(n));
    double v;
    std::memcpy(&v, data, sizeof v);
    CheckFloat(v);
  }
  return 0;
}
