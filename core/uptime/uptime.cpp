#include "core/uptime/uptime.h"

namespace om::uptime {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point StartTime() {
  static const Clock::time_point start = Clock::now();  // thread-safe initialisation
  return start;
}

// Starts the count with the process rather than with its first reader.
const bool started_at_process_start = (Start(), true);

}  // namespace

void Start() { (void)StartTime(); }

uint32_t CountAt(std::chrono::nanoseconds since_start) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_start).count();
  // The tick at the first second passes without effect.
  return seconds < 2 ? 1u : static_cast<uint32_t>(seconds);
}

uint32_t Get() { return CountAt(Clock::now() - StartTime()); }

}  // namespace om::uptime
