// Reports the ticks the shared ticker had to drop: every second the total over the given tickers,
// and, in a second in which a ticker's total changed, the running count of each subscription.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/chan/queue.h"
#include "core/polytick/ticker.h"
#include "core/telemetry/sample.h"

namespace om::sys {

using SampleQueue = chan::Queue<telemetry::Sample>;

// Task name, on the shared ticker (a dry subscription) and in the check-in.
inline constexpr const char* kMissedTicksName = "sys.GetMissedMultiticks";

struct MissedTicksOptions {
  // Period of the task's own timer, independent of the tickers it watches.
  std::chrono::nanoseconds period = std::chrono::seconds(1);
  // Wall clock for the samples' time stamps (default: system_clock::now).
  std::function<std::chrono::system_clock::time_point()> now;
  // When given, these ticks drive the reporter in place of its own timer, each stamping its sample;
  // the reporter also returns when this queue ends.
  polytick::TickQueue* ticks = nullptr;
};

// On each timer tick t: one sample stamped with t's second holding
//   agents.<agent>.dropped_ticks                  'c'  sum of the tickers' Dropped totals
//   agents.<agent>.<subscription>.dropped_ticks   'g'  DroppedDetails count, for a ticker whose
//                                                      total changed since the last tick; only
//                                                      non-zero counts, never the "ticker" key
// Returns, without sending that tick's sample, at the tick on which the last ticker not yet seen
// stopped is seen Stopped (at once for an empty list). On its own timer it also wakes on the stop
// of each ticker still running and returns as soon as all have stopped, rather than on the tick
// after. Waits while the sample queue is full.
void GetMissedMultiticks(SampleQueue& samples, uint64_t host, const std::string& name,
                         std::vector<std::shared_ptr<polytick::Ticker>> tickers,
                         const MissedTicksOptions& opts = {});

}  // namespace om::sys
