#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <latch>
#include <map>
#include <thread>
#include <vector>

#include "agents/om-docdb-control/options.h"

namespace om::docdbcontrol {
namespace {

TEST(ChooseProcessorTest, StableForAnIdAndOnlyFromTheAllowedSet) {
  EXPECT_EQ(ChooseProcessor({}, 1234), -1);
  EXPECT_EQ(ChooseProcessor({5}, 1234), 5);
  const std::vector<int> allowed = {1, 3, 6, 7};
  for (uint64_t id : {1ULL, 2ULL, 1234ULL, 0xFFFFFFFFFFFFFFFFULL}) {
    const int cpu = ChooseProcessor(allowed, id);
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), cpu), allowed.end()) << id;
    EXPECT_EQ(ChooseProcessor(allowed, id), cpu) << id;
  }
}

// Host IDs of one machine may be consecutive or share a stride; either way the agents spread.
TEST(ChooseProcessorTest, IdsSpreadOverTheProcessors) {
  struct Case {
    const char* name;
    uint64_t first, stride;
    std::vector<int> allowed;
  };
  const Case cases[] = {
      {"consecutive, 2 processors", 5200, 1, {0, 1}},
      {"even IDs, 2 processors", 5200, 2, {0, 1}},
      {"stride 4, 4 processors", 1000, 4, {0, 1, 2, 3}},
      {"stride 16, 8 processors", 16, 16, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<int, int> count;
    const int ids = 400 * static_cast<int>(c.allowed.size());
    for (int i = 0; i < ids; ++i) count[ChooseProcessor(c.allowed, c.first + c.stride * i)]++;
    ASSERT_EQ(count.size(), c.allowed.size());
    for (auto [cpu, n] : count) EXPECT_GT(n, 300) << "processor " << cpu;  // 400 each when even
  }
}

// Starts threads, restricts the process for host 5203, then has each thread report from itself
// what it may run on. The exit status of the child: 0 when the caller and every thread started
// before the call run only on `want`.
int RestrictWithEarlyThreads(int want) {
  constexpr int kEarly = 3;
  std::latch restricted(1);
  std::latch reported(kEarly);
  std::atomic<int> right{0};
  std::vector<std::thread> early;
  for (int i = 0; i < kEarly; ++i) {
    early.emplace_back([&] {
      restricted.wait();
      auto mine = AllowedProcessors();
      if (!mine.err && mine.value == std::vector<int>{want}) ++right;
      reported.count_down();
    });
  }
  const bool failed = static_cast<bool>(RestrictToOneProcessor(5203));
  restricted.count_down();
  reported.wait();
  for (auto& t : early) t.join();
  if (failed) return 2;
  auto after = AllowedProcessors();
  if (after.err || after.value != std::vector<int>{want}) return 3;
  return right == kEarly ? 0 : 10 + right;
}

// In a child process, so the test program keeps its own mask. Threads started before the call
// (as libraries start theirs before the options are read) are held to the processor too.
TEST(RestrictToOneProcessorDeathTest, LeavesExactlyTheChosenProcessorToEveryThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto before = AllowedProcessors();
  ASSERT_FALSE(before.err) << before.err.message();
  ASSERT_FALSE(before.value.empty());
  ASSERT_TRUE(std::is_sorted(before.value.begin(), before.value.end()));
  if (before.value.size() < 2) GTEST_LOG_(WARNING) << "one processor only: nothing to narrow";
  const int want = ChooseProcessor(before.value, 5203);
  EXPECT_EXIT(std::_Exit(RestrictWithEarlyThreads(want)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace om::docdbcontrol
