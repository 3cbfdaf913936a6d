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

using std::chrono::milliseconds;

// The count reads 1 up to 2 s after start (the tick at 1 s has no effect), then the whole seconds
// since start.
TEST(CountTest, FirstSecondPassesWithoutEffect) {
  const struct {
    milliseconds since_start;
    uint32_t want;
  } cases[] = {
      {milliseconds(0), 1},    {milliseconds(500), 1},  {milliseconds(1000), 1},
      {milliseconds(1500), 1}, {milliseconds(1999), 1}, {milliseconds(2000), 2},
      {milliseconds(2001), 2}, {milliseconds(3000), 3}, {milliseconds(10999), 10},
      {milliseconds(-5), 1},  // a clock read just before the start was noted
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CountAt(c.since_start), c.want) << c.since_start.count() << " ms";
  }
  EXPECT_EQ(CountAt(std::chrono::hours(24 * 400)), 400u * 24 * 3600);
}

TEST(CountTest, ProcessCountNeverGoesBack) {
  uint32_t last = Get();
  EXPECT_GE(last, 1u);
  for (int i = 0; i < 1000; ++i) {
    const uint32_t now = Get();
    EXPECT_GE(now, last);
    last = now;
  }
}

// Reading the counter starts no task of its own that could take a stop signal: a terminate signal
// sent after main has blocked them, while no handler exists yet, stays pending for the signal task
// instead of ending the process.
TEST(UptimeDeathTest, ReadingLeavesStopSignalsPending) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // children re-run the binary from its start
  EXPECT_EXIT(
      {
        Get();
        signals::BlockStandardSignals();
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace om::uptime
