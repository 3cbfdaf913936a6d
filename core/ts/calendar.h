// Calendar fields of a moment, in the machine's local time zone or in UTC: the one place the
// agent turns seconds into a date and a clock time (for strftime), over the platform's
// thread-safe conversion (localtime_r and gmtime_r, or localtime_s and gmtime_s).
//
//   const std::tm tm = ts::LocalTime(std::time(nullptr));
//   std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
#pragma once

#include <ctime>

namespace om::ts {

// The local date and time of `t`. A moment the platform's calendar does not reach (on Windows one
// before 1970 or after 3000, elsewhere one whose year overflows an int) gives a tm of all zeros.
std::tm LocalTime(std::time_t t);

// The same in UTC.
std::tm UtcTime(std::time_t t);

}  // namespace om::ts
