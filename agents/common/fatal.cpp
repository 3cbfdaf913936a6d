/*
 * Writes the fatal line and runs the watchdog, a detached thread that sleeps for the delay and
 * then ends the process, unless it has ended sooner.
 */
#include "agents/common/fatal.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/sync/detached_thread.h"

namespace om::common {
namespace {

std::atomic<int64_t> g_watchdog_delay_ns{std::chrono::nanoseconds(std::chrono::seconds(5)).count()};

}  // namespace

void LogFatal(std::string_view message, const log::Here& here) {
  log::OutputFatalWithPid(here, message);
}

void StartExitWatchdog(int status) {
  // Read before the thread starts, so a later change of the delay leaves a running watchdog alone.
  const std::chrono::nanoseconds delay(g_watchdog_delay_ns.load());
  StartDetachedThread([status, delay] {
    std::this_thread::sleep_for(delay);
    // No flushing: a blocked stream is what the watchdog is for.
    std::_Exit(status);
  });
}

void TEST_SetExitWatchdogDelay(std::chrono::nanoseconds delay) {
  g_watchdog_delay_ns = delay.count();
}

}  // namespace om::common
