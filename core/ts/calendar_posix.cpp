#include <time.h>

#include "core/ts/calendar.h"

namespace om::ts {

// A failing call may have filled some fields before it found the year out of range.
std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::tm{};
  return tm;
}

std::tm UtcTime(std::time_t t) {
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return std::tm{};
  return tm;
}

}  // namespace om::ts
