/*
 * Checks the conversion of seconds into calendar fields. UTC results are compared field by field
 * with known dates; local results depend on the machine's zone, so they are turned back into
 * seconds instead. The last test holds both functions to an all-zero result on failure.
 */
#include "core/ts/calendar.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>

namespace om::ts {
namespace {

TEST(CalendarTest, UtcTimeGivesTheFieldsOfTheMoment) {
  // Years count from 1900, months and yday from 0: 2000-02-29 is year 100, mon 1 and yday 31 + 28
  // = 59.
  const struct {
    std::time_t t;
    int year, mon, mday, hour, min, sec, wday, yday;
  } cases[] = {
      {0, 70, 0, 1, 0, 0, 0, 4, 0},                      // Thursday 1970-01-01 00:00:00
      {1'700'000'000, 123, 10, 14, 22, 13, 20, 2, 317},  // Tuesday 2023-11-14 22:13:20
      {951'825'599, 100, 1, 29, 11, 59, 59, 2, 59},      // Tuesday 2000-02-29 11:59:59
      {4'000'000'000, 196, 9, 2, 7, 6, 40, 2, 275},      // Tuesday 2096-10-02, past 2038
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    const std::tm tm = UtcTime(c.t);
    EXPECT_EQ(tm.tm_year, c.year);
    EXPECT_EQ(tm.tm_mon, c.mon);
    EXPECT_EQ(tm.tm_mday, c.mday);
    EXPECT_EQ(tm.tm_hour, c.hour);
    EXPECT_EQ(tm.tm_min, c.min);
    EXPECT_EQ(tm.tm_sec, c.sec);
    EXPECT_EQ(tm.tm_wday, c.wday);
    EXPECT_EQ(tm.tm_yday, c.yday);
    EXPECT_EQ(tm.tm_isdst, 0);
  }
}

// Local time is whatever zone the machine is in: the fields found are the moment again when the C
// library turns them back.
TEST(CalendarTest, LocalTimeTurnsBackIntoTheSameMoment) {
  // Starts a day after the epoch, since at 0 a zone west of UTC is still in 1969 and tm_year would
  // be 69.
  for (const std::time_t t :
       {std::time_t{86'400}, std::time_t{1'700'000'000}, std::time(nullptr)}) {
    SCOPED_TRACE(t);
    std::tm tm = LocalTime(t);
    EXPECT_GE(tm.tm_year, 70);
    EXPECT_EQ(std::mktime(&tm), t);
  }
}

TEST(CalendarTest, AMomentBeyondTheCalendarGivesZeros) {
  const std::time_t far = std::numeric_limits<std::time_t>::max();
  for (const std::tm& tm : {LocalTime(far), UtcTime(far)}) {
    EXPECT_EQ(tm.tm_year, 0);
    EXPECT_EQ(tm.tm_mon, 0);
    // No real date has day 0, so this field tells a failed conversion from a valid one.
    EXPECT_EQ(tm.tm_mday, 0);
    EXPECT_EQ(tm.tm_hour, 0);
    EXPECT_EQ(tm.tm_min, 0);
    EXPECT_EQ(tm.tm_sec, 0);
    EXPECT_EQ(tm.tm_wday, 0);
    EXPECT_EQ(tm.tm_yday, 0);
  }
}

}  // namespace
}  // namespace om::ts
