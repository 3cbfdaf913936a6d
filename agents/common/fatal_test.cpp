#include "agents/common/fatal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/panic.h"
#include "log/testing/log_capture.h"

namespace om::common {
namespace {

using std::chrono::milliseconds;

// A log destination whose writes never finish.
class Stuck : public log::Destination {
 public:
  Error Write(std::string_view) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [] { return false; });
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

struct Unprintable {
  std::string String() const { throw std::runtime_error("no text"); }
};

TEST(LogFatalTest, AlwaysCarriesThePidAndStaysSilentAtLevelZero) {
  log::testing::LogCapture::Scope capture(log::kFatal);
  LogFatal("one\n");
  log::SetLevel(log::kDisabled);
  LogFatal("two\n");
  ASSERT_EQ(capture->Lines().size(), 1u);
  EXPECT_THAT(capture->Lines()[0],
              ::testing::EndsWith(" [FATAL] pid[" + std::to_string(::getpid()) + "] one\n"));
}

TEST(FatallnDeathTest, ExitsWithTheCallersStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // children re-run the binary
  struct Case {
    int level;
    int status;
    std::function<void()> call;
    std::string stderr_re;
  };
  const Case cases[] = {
      {log::kDisabled, 7, [] { Fatalln(7, "config", "failed"); }, "^$"},
      {log::kFatal, 4, [] { Fatalln(4, "bad proxy:", Error::New("x")); },
       "^[0-9/]{10} [0-9:]{8} \\[FATAL\\] pid\\[[0-9]+\\] bad proxy: x\n$"},
      {log::kInfo, 3, [] { Fatalln(3, "no token"); }, "\\[FATAL\\] pid\\[[0-9]+\\] no token\n$"},
      {log::kSource, 5, [] { Fatalln(5, "here"); },
       " fatal_test\\.cpp:[0-9]+: \\[FATAL\\] pid\\[[0-9]+\\] here\n$"},
      // Forming the line fails: the status still applies.
      {log::kInfo, 6, [] { Fatalln(6, Unprintable{}); }, "^$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EXIT(
        {
          log::SetLevel(c.level);
          c.call();
        },
        ::testing::ExitedWithCode(c.status), c.stderr_re);
  }
}

// A log write that never finishes is cut short by the watchdog, with the same status.
TEST(FatallnDeathTest, WatchdogEndsABlockedWrite) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // children re-run the binary
  struct Case {
    int status;
    std::function<void()> call;
  };
  const Case cases[] = {
      {9, [] { Fatalln(9, "stuck"); }},
      {kPanicExitStatus,
       [] {
         // On a thread of its own, as main() runs it: no handler encloses the task.
         std::thread([] { RunMainTask([] { throw std::runtime_error("stuck"); }); }).join();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EXIT(
        {
          TEST_SetExitWatchdogDelay(milliseconds(100));
          log::SetDestination(std::make_shared<Stuck>());
          c.call();
        },
        ::testing::ExitedWithCode(c.status), "^$");
  }
}

}  // namespace
}  // namespace om::common
