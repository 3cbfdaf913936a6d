#include "xnet/timers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace om::xnet {
namespace {

using namespace std::chrono_literals;

// Records which functions ran, in order, and lets a test wait for a count of them.
class Runs {
 public:
  std::function<void()> Mark(std::string name) {
    return [this, name] {
      std::lock_guard<std::mutex> lock(mu_);
      names_.push_back(name);
      cv_.notify_all();
    };
  }
  // The names once `n` have run, or what ran by the bound (a generous one: the failure mode
  // under test is a function held back until a much later entry falls due).
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return names_.size() >= n; });
    return names_;
  }
  std::vector<std::string> Now() {
    std::lock_guard<std::mutex> lock(mu_);
    return names_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
};

// The task waits for the earliest entry; entries added later must still run at their own time,
// whether they fall before, after or between those it already waits for, and a stopped entry
// must neither run nor hold back the others.
TEST(TimersTest, RunsEachEntryInTimeOrderWhateverTheOrderOfArming) {
  Runs runs;
  Timers timers;
  // The task now sleeps until far later than anything below.
  const Timers::Id far = timers.AfterFunc(1h, runs.Mark("far"));
  const Timers::Id stopped = timers.AfterFunc(50ms, runs.Mark("stopped"));
  timers.AfterFunc(150ms, runs.Mark("second"));  // after the one waited for: no wake needed
  timers.AfterFunc(10ms, runs.Mark("first"));    // before it: the task must wake earlier
  EXPECT_TRUE(timers.Stop(stopped));
  EXPECT_FALSE(timers.Stop(stopped));
  EXPECT_EQ(runs.WaitFor(2), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(timers.Stop(far));
}

// A function that arms another from the task itself, while the task is not waiting.
TEST(TimersTest, AnEntryArmedByARunningFunctionRuns) {
  Runs runs;
  Timers timers;
  timers.AfterFunc(1h, runs.Mark("far"));
  auto chained = runs.Mark("chained");
  timers.AfterFunc(1ms, [&] { timers.AfterFunc(1ms, chained); });
  EXPECT_EQ(runs.WaitFor(1), std::vector<std::string>{"chained"});
}

// After the only entry was stopped, the task waits for its time and then for nothing; a new
// entry in either state runs.
TEST(TimersTest, RunsEntriesArmedAfterTheQueueEmptied) {
  Runs runs;
  Timers timers;
  EXPECT_TRUE(timers.Stop(timers.AfterFunc(30ms, runs.Mark("stopped"))));
  timers.AfterFunc(60ms, runs.Mark("a"));
  EXPECT_EQ(runs.WaitFor(1), std::vector<std::string>{"a"});
  timers.AfterFunc(1ms, runs.Mark("b"));
  EXPECT_EQ(runs.WaitFor(2), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace om::xnet
