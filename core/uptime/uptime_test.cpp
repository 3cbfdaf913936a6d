#include "core/uptime/uptime.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/signals/signals.h"

namespace om::uptime {
namespace {

// Ticks arrive one second apart: the first at 1 s has no effect, so the counter reads 1 at 0.5 s
// and 1.5 s after start, 2 just after 2 s, and the whole seconds since start from then on.
TEST(CounterTest, FirstTickPassesWithoutEffect) {
  Counter c;
  EXPECT_EQ(c.Load(), 1u);  // 0.5 s
  c.Tick();                 // 1 s
  EXPECT_EQ(c.Load(), 1u);  // 1.5 s
  c.Tick();                 // 2 s
  EXPECT_EQ(c.Load(), 2u);
  for (int second = 3; second <= 10; ++second) {
    c.Tick();
    EXPECT_EQ(c.Load(), static_cast<uint32_t>(second));
  }
}

// The timer's thread is started with the process, before main blocks the stop signals for the
// threads it starts. A terminate signal sent after main has blocked them, while no handler exists
// yet, stays pending for the signal task instead of ending the process on the timer's thread.
TEST(UptimeDeathTest, TimerThreadLeavesStopSignalsPending) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // children re-run the binary from its start
  EXPECT_EXIT(
      {
        Get();  // the timer runs
        signals::BlockStandardSignals();
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace om::uptime
