/*
 * Pins the points where the shortest form changes between plain and exponent notation, and the
 * texts of the plain and fixed forms.
 */
#include "core/textfmt/float_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace om::fmt {
namespace {

TEST(FloatTest, ShortestAndPlain) {
  EXPECT_EQ(FormatFloatShortest(1000000), "1e+06");
  EXPECT_EQ(FormatFloatShortest(0.00001), "1e-05");
  EXPECT_EQ(FormatFloatShortest(123456), "123456");
  EXPECT_EQ(FormatFloatShortest(1234567), "1.234567e+06");
  // Exponent -4 is the last small one written plainly; 0.00001 above, with -5, already takes the
  // exponent form.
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
