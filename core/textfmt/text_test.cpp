#include "core/textfmt/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <utility>

namespace om::fmt {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, FormatAndParseRoundTrip) {
  using namespace std::chrono_literals;
  const std::pair<Duration, const char*> cases[] = {
      {0s, "0s"},
      {60s, "1m0s"},
      {90min, "1h30m0s"},
      {1500us, "1.5ms"},
      {1ns, "1ns"},
      {2200ns, "2.2\xC2\xB5s"},
      {-90s, "-1m30s"},
      {1500ms, "1.5s"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(FormatDuration(d), text);
    auto [parsed, err] = ParseDuration(text);
    EXPECT_FALSE(err) << text;
    EXPECT_EQ(parsed, d) << text;
  }
  EXPECT_EQ(ParseDuration("30").err.message(), "time: missing unit in duration \"30\"");
  EXPECT_EQ(ParseDuration("3x").err.message(), "time: unknown unit \"x\" in duration \"3x\"");
  EXPECT_EQ(ParseDuration("").err.message(), "time: invalid duration \"\"");
  EXPECT_EQ(ParseDuration("9223372036854775808ns").err.message(),
            "time: invalid duration \"9223372036854775808ns\"");
  EXPECT_EQ(ParseDuration("-9223372036854775809ns").err.message(),
            "time: invalid duration \"-9223372036854775809ns\"");
  EXPECT_EQ(ParseDuration("-9223372036854775808ns").value, Duration::min());
  EXPECT_TRUE(ParseDuration("-9223372036854775808ns9223372036854775808ns").err);
  // Errors quote byte by byte: nothing beyond ASCII and no control is shown as it is.
  EXPECT_EQ(ParseDuration("1\xC2\xB5x").err.message(),
            R"(time: unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")");
  EXPECT_EQ(ParseDuration("\xE2\x88\x9E").err.message(),
            R"(time: invalid duration "\xe2\x88\x9e")");
  EXPECT_EQ(ParseDuration("5\"\\\t\x7F").err.message(),
            "time: unknown unit \"\\\"\\\\\\x09\x7F\" in duration \"5\\\"\\\\\\x09\x7F\"");
  // Fraction digits past what a 64-bit number holds are dropped, not half-taken.
  EXPECT_EQ(ParseDuration("0.99999999999999999999h").value, 3600s);
}

TEST(IntTest, PrefixesUnderscoresAndErrors) {
  struct Case {
    const char* text;
    int64_t want;
    const Error* err;
  };
  const Case cases[] = {
      {"42", 42, nullptr},
      {"-0x1F", -31, nullptr},
      {"0o17", 15, nullptr},
      {"017", 15, nullptr},
      {"0b101", 5, nullptr},
      {"1_000", 1000, nullptr},
      {"0x_1f", 31, nullptr},
      {"1__0", 0, &ErrParse()},
      {"_1", 0, &ErrParse()},
      {"abc", 0, &ErrParse()},
      {"", 0, &ErrParse()},
      {"09", 0, &ErrParse()},
      {"9223372036854775808", 0, &ErrRange()},
      // The scan stops at the first digit that overflows, as strconv's does.
      {"99999999999999999999x", 0, &ErrRange()},
      {"-0x1_0000_0000_0000_0000_", 0, &ErrRange()},
      {"1_2x", 0, &ErrParse()},
  };
  for (const auto& c : cases) {
    auto [v, err] = ParseInt(c.text);
    if (c.err) {
      EXPECT_TRUE(err.Is(*c.err)) << c.text << ": " << err.message();
    } else {
      EXPECT_FALSE(err) << c.text;
      EXPECT_EQ(v, c.want) << c.text;
    }
  }
  EXPECT_TRUE(ParseUint("-1").err.Is(ErrParse()));
  EXPECT_EQ(ParseUint("18446744073709551615").value, 18446744073709551615u);
  EXPECT_TRUE(ParseInt("128", 8).err.Is(ErrRange()));
  EXPECT_TRUE(ParseInt("300x", 8).err.Is(ErrRange()));
  EXPECT_EQ(ParseInt("-300x", 8).value, -128);
  EXPECT_TRUE(ParseUint("18446744073709551616_", 64).err.Is(ErrRange()));
}

// Numbers from peers: decimal digits only, so a leading zero does not switch to octal.
TEST(IntTest, DecimalOnly) {
  struct Case {
    const char* text;
    int64_t want;
    const Error* err;
  };
  const Case cases[] = {
      {"010", 10, nullptr},
      {"-0042", -42, nullptr},
      {"+7", 7, nullptr},
      {"0", 0, nullptr},
      {"09", 9, nullptr},
      {"0x1F", 0, &ErrParse()},
      {"0o17", 0, &ErrParse()},
      {"0b101", 0, &ErrParse()},
      {"1_000", 0, &ErrParse()},
      {"", 0, &ErrParse()},
      {"-", 0, &ErrParse()},
      {" 1", 0, &ErrParse()},
      {"NaN", 0, &ErrParse()},
      {"1e3", 0, &ErrParse()},
      {"9223372036854775808", 0, &ErrRange()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), nullptr},
  };
  for (const auto& c : cases) {
    auto [v, err] = ParseDecimalInt(c.text);
    if (c.err) {
      EXPECT_TRUE(err.Is(*c.err)) << c.text << ": " << err.message();
    } else {
      EXPECT_FALSE(err) << c.text;
      EXPECT_EQ(v, c.want) << c.text;
    }
  }
  EXPECT_EQ(ParseDecimalUint("010").value, 10u);
  EXPECT_TRUE(ParseDecimalUint("-1").err.Is(ErrParse()));
  EXPECT_TRUE(ParseDecimalUint("0x10").err.Is(ErrParse()));
  EXPECT_EQ(ParseDecimalUint("18446744073709551615").value, 18446744073709551615u);
  EXPECT_TRUE(ParseDecimalUint("18446744073709551616").err.Is(ErrRange()));
  EXPECT_TRUE(ParseDecimalInt("40000", 16).err.Is(ErrRange()));
}

TEST(BoolTest, AcceptedTexts) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_TRUE(ParseBool(t).value) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(ParseBool(f).value);
    EXPECT_FALSE(ParseBool(f).err);
  }
  EXPECT_TRUE(ParseBool("yes").err.Is(ErrParse()));
}

TEST(QuoteTest, EscapesAndUtf8) {
  EXPECT_EQ(Quote("a\tb"), R"("a\tb")");
  EXPECT_EQ(Quote("\x01"), R"("\x01")");
  EXPECT_EQ(Quote("h\xC3\xA9"), "\"h\xC3\xA9\"");  // printable non-ASCII stays
  EXPECT_EQ(Quote("\xff"), R"("\xff")");           // invalid UTF-8 byte
  EXPECT_EQ(Quote("\xC2\x85"), R"("\u0085")");     // C1 control
  // Printability follows Unicode 13.0.0: unassigned points and a few that are not graphic are
  // escaped, variation selectors are kept.
  const std::pair<const char*, const char*> cases[] = {
      {"\xCD\xB8", R"("\u0378")"},                   // U+0378, unassigned
      {"\xE1\x9A\x80", R"("\u1680")"},               // U+1680, Ogham space mark
      {"\xE0\xA3\xA2", R"("\u08e2")"},               // U+08E2, Arabic disputed end of ayah
      {"\xF0\x91\x82\xBD", R"("\U000110bd")"},       // U+110BD, Kaithi number sign
      {"\xF0\x93\x90\xB0", R"("\U00013430")"},       // U+13430, Egyptian format control
      {"\xF0\x9B\xB2\xA0", R"("\U0001bca0")"},       // U+1BCA0, shorthand format control
      {"\xF0\x9D\x85\xB3", R"("\U0001d173")"},       // U+1D173, musical format control
      {"\xF3\xA0\x84\x80", "\"\xF3\xA0\x84\x80\""},  // U+E0100, variation selector 17
      {"\xF3\xA0\x87\xAF", "\"\xF3\xA0\x87\xAF\""},  // U+E01EF, variation selector 256
      {"\xF3\xA0\x87\xB0", R"("\U000e01f0")"},       // U+E01F0, unassigned
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // U+FFFD, replacement character
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Quote(text), want);
}

TEST(FloatTest, ShortestAndPlain) {
  EXPECT_EQ(FormatFloatShortest(1000000), "1e+06");
  EXPECT_EQ(FormatFloatShortest(0.00001), "1e-05");
  EXPECT_EQ(FormatFloatShortest(123456), "123456");
  EXPECT_EQ(FormatFloatShortest(1234567), "1.234567e+06");
  EXPECT_EQ(FormatFloatShortest(0.0001), "0.0001");
  EXPECT_EQ(FormatFloatPlain(1e21), "1000000000000000000000");
  EXPECT_EQ(FormatFloatPlain(0.25), "0.25");
  EXPECT_EQ(FormatFloatPlain(3), "3");
  EXPECT_EQ(FormatFloatFixed(2.5, 0), "2");  // ties to even, as the exact value is a tie
  EXPECT_EQ(FormatFloatFixed(-std::numeric_limits<double>::infinity(), 2), "-Inf");
  EXPECT_EQ(FormatFloatFixed(std::numeric_limits<double>::quiet_NaN(), 2), "NaN");
}

}  // namespace
}  // namespace om::fmt
