#include "core/uptime/uptime.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace om::uptime
