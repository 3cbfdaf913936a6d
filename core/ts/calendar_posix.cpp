#include <time.h>

#include "core/ts/calendar.h"

namespace om::ts {

// Both calls leave `tm` as it was when they fail.
std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::tm UtcTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

}  // namespace om::ts
