// How the CPU samplers of both platforms count: a period is charged to its stack, or to the
// unreadable ones when it has none, and a drain moves everything over.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "agents/prof/cpu_sampler.h"

namespace om::prof {
namespace {

TEST(CPUSamplesTest, PeriodsGoToTheirStackOrToTheUnreadable) {
  const std::vector<uintptr_t> a{0x10, 0x20}, b{0x30};
  CPUSamples s;
  s.Add(a, 2);
  s.Add(b, 1);
  s.Add(a, 3);
  s.Add({}, 4);
  EXPECT_EQ(s.by_stack, (std::map<std::vector<uintptr_t>, int64_t>{{a, 5}, {b, 1}}));
  EXPECT_EQ(s.unreadable, 4);
  EXPECT_EQ(s.lost, 0);
}

TEST(CPUSamplesTest, TakeFromMovesEverythingAndAdds) {
  const std::vector<uintptr_t> a{0x10}, b{0x20};
  CPUSamples into, from;
  from.Add(a, 1);
  from.Add(b, 2);
  from.Add({}, 3);
  from.lost = 4;
  into.TakeFrom(from);  // into an empty one
  into.TakeFrom(from);  // nothing left to take
  from.Add(a, 10);
  from.lost = 1;
  into.TakeFrom(from);
  EXPECT_EQ(into.by_stack, (std::map<std::vector<uintptr_t>, int64_t>{{a, 11}, {b, 2}}));
  EXPECT_EQ(into.unreadable, 3);
  EXPECT_EQ(into.lost, 5);
  EXPECT_TRUE(from.by_stack.empty());
  EXPECT_EQ(from.unreadable, 0);
  EXPECT_EQ(from.lost, 0);
}

}  // namespace
}  // namespace om::prof
