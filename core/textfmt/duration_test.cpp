/*
 * Checks that durations and their text convert both ways, and that bad input gives exact error
 * messages. One table drives both directions, so each text listed is the exact output of
 * FormatDuration and also reads back to the same value.
 */
#include "core/textfmt/duration.h"

#include <gtest/gtest.h>

#include <utility>

namespace om::fmt {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, FormatAndParseRoundTrip) {
  using namespace std::chrono_literals;
  // Max and min are in the table because their magnitudes differ by one: 2^63 - 1 against 2^63
  // nanoseconds, hence the last digits 807 and 808.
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
  // 2^63 is one too many without a sign but just fits with a minus, so the limit depends on the
  // sign.
  EXPECT_EQ(ParseDuration("9223372036854775808ns").err.message(),
            "time: invalid duration \"9223372036854775808ns\"");
  EXPECT_EQ(ParseDuration("-9223372036854775809ns").err.message(),
            "time: invalid duration \"-9223372036854775809ns\"");
  EXPECT_EQ(ParseDuration("-9223372036854775808ns").value, Duration::min());
  // Two terms of 2^63 add up to 2^64, which wraps to 0 in 64 bits, so an overflow check on single
  // terms would miss it.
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

}  // namespace
}  // namespace om::fmt
