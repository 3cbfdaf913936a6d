#include <time.h>

#include "core/ts/calendar.h"

namespace om::ts {

// Both calls fill `tm` with -1s when they fail; the zeros of the other platforms are given instead.
std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  if (localtime_s(&tm, &t) != 0) return std::tm{};
  return tm;
}

std::tm UtcTime(std::time_t t) {
  std::tm tm{};
  if (gmtime_s(&tm, &t) != 0) return std::tm{};
  return tm;
}

}  // namespace om::ts
