/*
 * Exercises the integer and boolean parsers through their public functions. Two table tests run
 * similar texts through ParseInt and ParseDecimalInt, showing where base prefixes and underscores
 * are accepted or refused, and single checks cover unsigned values and narrow widths. Expected
 * errors are matched against the shared error values rather than by message.
 */
#include "core/textfmt/parse_int.h"

#include <gtest/gtest.h>

#include <limits>

namespace om::fmt {
namespace {

TEST(IntTest, PrefixesUnderscoresAndErrors) {
  struct Case {
    const char* text;
    int64_t want;
    // Null means success; when set, `want` is not compared.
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
  // 300 already exceeds the 8-bit scan limit of 255, so the x is never reached.
  EXPECT_TRUE(ParseInt("300x", 8).err.Is(ErrRange()));
  // The range error still delivers a limit: the scan returns 255, which is beyond 128 and becomes
  // -128.
  EXPECT_EQ(ParseInt("-300x", 8).value, -128);
  // The overflow at the last digit comes before the misplaced underscore is judged.
  EXPECT_TRUE(ParseUint("18446744073709551616_", 64).err.Is(ErrRange()));
}

// Numbers from peers: decimal digits only, so a leading zero does not switch to octal.
TEST(IntTest, DecimalOnly) {
  struct Case {
    const char* text;
    int64_t want;
    const Error* err;
  };
  // The last row's magnitude, 2^63, fits only with a minus sign; without one it is out of range.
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
  // 40000 passes the unsigned 16-bit scan (limit 65535) and is caught by the signed cut-off of
  // 32768.
  EXPECT_TRUE(ParseDecimalInt("40000", 16).err.Is(ErrRange()));
}

TEST(BoolTest, AcceptedTexts) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_TRUE(ParseBool(t).value) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    // A failed parse also returns false, so the error is checked too.
    EXPECT_FALSE(ParseBool(f).value);
    EXPECT_FALSE(ParseBool(f).err);
  }
  EXPECT_TRUE(ParseBool("yes").err.Is(ErrParse()));
}

}  // namespace
}  // namespace om::fmt
