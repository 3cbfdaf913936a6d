/*
 * Checks the stamp conversions at second boundaries, then the hashed offset against fixed results
 * and over a run of stamps. The fixed values pin the byte order and the salting, which the range
 * checks alone would not notice.
 */
#include "core/ts/ts.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace om::ts {
namespace {

TEST(TsTest, ConvertsWholeSecondsTruncatingTowardThePast) {
  EXPECT_EQ(Time(0), TimePoint{});
  EXPECT_EQ(Time(1'700'000'000), TimePoint(std::chrono::seconds(1'700'000'000)));
  EXPECT_EQ(FromTime(TimePoint(std::chrono::milliseconds(1'999))), 1u);
  EXPECT_EQ(FromTime(TimePoint(std::chrono::seconds(1) - std::chrono::nanoseconds(1))), 0u);
  EXPECT_EQ(FromTime(Time(4'000'000'000u)), 4'000'000'000u);  // past 2038, within 32 bits
  const Ts before = FromTime(std::chrono::system_clock::now());
  const Ts now = Now();
  EXPECT_GE(now, before);
  // The second may turn between the two clock reads.
  EXPECT_LE(now, before + 1);
}

TEST(TsTest, RandomlyWithinNextHashesTheSaltedStampWithMd5) {
  // Expected values computed independently from the MD5 digest of the big-endian bytes.
  struct Case {
    Ts t;
    uint32_t n;
    std::initializer_list<uint32_t> salts;
    Ts want;
  };
  // The span is not hashed, so the first two rows share one digest number: it leaves 52 modulo 60
  // and 852 modulo 1000. In the last row 0xffffffff + 2 is hashed as 1, and 0xffffffff + 34 gives
  // 33.
  const Case cases[] = {
      {1000, 60, {}, 1052},
      {1000, 1000, {}, 1852},
      {1020, 60, {12345}, 1049},
      {1020, 60, {12345, 999}, 1049},  // only the first salt counts
      {1'700'000'000, 1000, {0xdeadbeef}, 1'700'000'649},
      {0xffffffff, 60, {2}, 33},  // both additions wrap around
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(RandomlyWithinNext(c.t, c.n, c.salts), c.want);
  }
}

TEST(TsTest, RandomlyWithinNextStaysInsideTheSpan) {
  for (Ts t = 5000; t < 5200; ++t) {
    EXPECT_EQ(RandomlyWithinNext(t, 1, {t * 7}), t);
    const Ts got = RandomlyWithinNext(t, 60, {42});
    EXPECT_GE(got, t);
    EXPECT_LT(got, t + 60);
    EXPECT_EQ(RandomlyWithinNext(t, 60, {42}), got);
  }
  EXPECT_THROW(RandomlyWithinNext(1, 0), std::invalid_argument);
}

}  // namespace
}  // namespace om::ts
