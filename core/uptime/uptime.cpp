#include "core/uptime/uptime.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "core/signals/signals.h"

namespace om::uptime {
namespace {

// Never destroyed: the timer task runs for the life of the process and may still tick while
// static objects are torn down at exit.
Counter& ProcessCounter() {
  static Counter* counter = new Counter();
  return *counter;
}

// Ticks on a fixed one-second schedule measured from start, so that slow wake-ups do not drift.
void Run(Counter* counter) {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now();
  for (;;) {
    next += std::chrono::seconds(1);
    std::this_thread::sleep_until(next);
    counter->Tick();
  }
}

// Starts the counter with the process rather than with its first reader.
const bool started_at_process_start = (Start(), true);

}  // namespace

void Start() {
  static std::once_flag once;
  std::call_once(once, [] {
    Counter* counter = &ProcessCounter();
    // The thread starts with the process, before main keeps the stop signals off the threads it
    // starts. It must not take them either: an interrupt or terminate signal arriving before the
    // signal task has installed its handler would end the process at once on this thread.
    signals::WithStandardSignalsBlocked([counter] { std::thread(Run, counter).detach(); });
  });
}

uint32_t Get() {
  Start();
  return ProcessCounter().Load();
}

}  // namespace om::uptime
