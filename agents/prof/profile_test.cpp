// The profile task's loop: option checks, the plan and upload lines, the set-up of each type and
// its undoing, the reused buffer, the pause of a zero interval.
#include "agents/prof/profile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "agents/prof/cpu.h"
#include "agents/prof/heap.h"
#include "agents/prof/testing/profile_tools.h"
#include "api-client/client.h"
#include "core/chan/queue.h"
#include "core/chan/wait_hooks.h"
#include "log/testing/log_capture.h"

namespace om::prof {
namespace {

using log::testing::LogCapture;
using std::chrono::steady_clock;

// An uploader that keeps every profile and fires `stop` after `stop_after` uploads. Its answers
// are taken from `errors` in turn (success once they run out).
struct FakeUpload {
  // The uploader fires this during an upload, and the loop sees it only in the next round's pause.
  // The upload that fired it is therefore still answered and logged, and exactly `stop_after`
  // uploads happen.
  chan::Signal stop;
  size_t stop_after = 1;
  std::vector<Error> errors;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;  // type, bytes
  std::vector<steady_clock::time_point> when;
  std::function<void()> on_upload;  // runs at each upload, before the answer

  // The returned function keeps a pointer to this object, which must outlive it.
  Uploader Fn() {
    return [this](const std::string& type, const std::string& bytes) {
      if (on_upload) on_upload();
      std::lock_guard<std::mutex> lock(mu);
      got.emplace_back(type, bytes);
      when.push_back(steady_clock::now());
      // This upload is already in `got`, so upload n takes errors[n - 1]. With one error listed,
      // the first upload fails and the second succeeds.
      Error answer = got.size() <= errors.size() ? errors[got.size() - 1] : Error();
      if (got.size() >= stop_after) stop.Fire();
      return answer;
    };
  }
};

TEST(ProfileOptionTest, RejectsBadValuesBeforeChangingAnything) {
  // The cases follow the order of the checks: number of parts, then duration, then type.
  // "disk/30s" reaches the type check only because "30s" parses.
  const struct {
    std::string option;
    std::string error;
  } cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/30s/x", "prof: option 'cpu/30s/x' isn't type/duration"},
      {"", "prof: option '' isn't type/duration"},
      {"cpu/30", "prof: bad duration in option 'cpu/30': time: missing unit in duration \"30\""},
      {"heap/", "prof: bad duration in option 'heap/': time: invalid duration \"\""},
      {"cpu/1\xC2\xB5x",
       "prof: bad duration in option 'cpu/1\xC2\xB5x': time: unknown unit \"\\xc2\\xb5x\" in "
       "duration \"1\\xc2\\xb5x\""},
      {"disk/30s", "prof: bad profile type in option 'disk/30s'"},
      {"/30s", "prof: bad profile type in option '/30s'"},
      {"goroutine/30s", "prof: bad profile type in option 'goroutine/30s'"},
  };
  LogCapture::Scope log;
  FakeUpload up;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const Error err = RunProfiling(c.option, up.Fn(), &up.stop);
    EXPECT_EQ(err.message(), c.error);
    // "heap/" is the case that matters here: setting up the type before parsing the duration would
    // leave the rate at 4096.
    EXPECT_EQ(HeapSampleRate(), 0);
    EXPECT_FALSE(CPUProfileRunning());
  }
  EXPECT_TRUE(up.got.empty());
  // The plan is logged only after every check has passed, so an empty log shows that each option
  // was refused before that.
  EXPECT_TRUE(log->Messages().empty());
  // The agent's entry point checks the same way, before any request is made.
  auto client = api::Client::NewClient("t");
  // Profile takes no stop signal, so a valid option could keep this call looping forever.
  EXPECT_EQ(Profile(*client, 1, "om-docdb-control", "cpu/30").message(),
            "prof: bad duration in option 'cpu/30': time: missing unit in duration \"30\"");
}

TEST(ProfileLoopTest, HeapProfilesEachIntervalWithTheSamplingRateAndPutsTheOldRateBack) {
  SetHeapSampleRate(777);  // a rate of someone else's, to be put back
  LogCapture::Scope log;
  FakeUpload up;
  up.stop_after = 3;
  std::vector<int64_t> rates_seen;
  // Uploads run inside the loop, while the set-up is still in force, so this reads the rate the
  // task chose.
  up.on_upload = [&] { rates_seen.push_back(HeapSampleRate()); };

  EXPECT_TRUE(RunProfiling("heap/50ms", up.Fn(), &up.stop).Is(ErrStopped()));

  // The rate is put back when RunProfiling returns: 777 again, not 0.
  EXPECT_EQ(HeapSampleRate(), 777);
  EXPECT_EQ(rates_seen, (std::vector<int64_t>{4096, 4096, 4096}));
  EXPECT_EQ(log->Messages(),
            (std::vector<std::string>{"[INFO] will send heap profile every 50ms",
                                      "[INFO] sent heap profile", "[INFO] sent heap profile",
                                      "[INFO] sent heap profile"}));
  ASSERT_EQ(up.got.size(), 3u);
  for (const auto& [type, bytes] : up.got) {
    EXPECT_EQ(type, "heap");
    // One whole profile each: the buffer was emptied after the previous upload.
    auto one = testing::GunzipOne(bytes);
    EXPECT_FALSE(one.err) << one.err.message();
  }
  // The rate is shared by the whole process, and the option test expects to find it at 0.
  SetHeapSampleRate(0);
}

TEST(ProfileLoopTest, FailedUploadIsLoggedAndTheNextIntervalGoesOn) {
  LogCapture::Scope log;
  FakeUpload up;
  // A second upload can only happen if the loop outlived the failure of the first.
  up.stop_after = 2;
  up.errors = {Error::New("Post \"http://x\": connection refused")};

  EXPECT_TRUE(RunProfiling("thread/20ms", up.Fn(), &up.stop).Is(ErrStopped()));

  EXPECT_EQ(up.got.size(), 2u);
  EXPECT_EQ(log->Messages(),
            (std::vector<std::string>{
                "[INFO] will send thread profile every 20ms",
                "[WARN] error sending thread profile: Post \"http://x\": connection refused",
                "[INFO] sent thread profile"}));
}

TEST(ProfileLoopTest, CpuProfileAlreadyRunningEndsTheTaskAndLeavesThatProfileAlone) {
  // An empty error means the profile started. It belongs to this test, so the task's own start
  // must fail.
  ASSERT_FALSE(StartCPUProfile());
  LogCapture::Scope log;
  FakeUpload up;

  EXPECT_EQ(RunProfiling("cpu/1s", up.Fn(), &up.stop).message(),
            "prof: error starting CPU profile: cpu profiling already in use");

  // The task arranges to stop a CPU profile only after its own start succeeded, so a failed start
  // leaves this one running.
  EXPECT_TRUE(CPUProfileRunning());
  EXPECT_TRUE(up.got.empty());
  EXPECT_EQ(log->Messages(), (std::vector<std::string>{"[INFO] will send cpu profile every 1s"}));
  std::string out;
  EXPECT_FALSE(StopCPUProfile(&out));
}

TEST(ProfileLoopTest, StoppingUndoesTheSetUpOfEachType) {
  const struct {
    // With an interval of one hour only the stop signal can end the pause, so no round gets as far
    // as an upload.
    std::string option;
    std::function<bool()> recording;  // what the type switched on
  } cases[] = {
      {"cpu/1h", [] { return CPUProfileRunning(); }},
      {"block/1h", [] { return BlockProfiling(); }},
      {"mutex/1h", [] { return MutexProfiling(); }},
      {"heap/1h", [] { return HeapSampleRate() != 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    LogCapture::Scope log;
    chan::Signal stop;
    FakeUpload up;
    std::atomic<bool> on_while_running{false};
    std::thread stopper([&] {
      log->Next();  // the plan; a CPU profile starts just after it
      // The limit keeps a type that never switches on from hanging the test: after ten seconds
      // `stop` fires anyway and the expectation on `on_while_running` fails.
      const auto give_up = steady_clock::now() + std::chrono::seconds(10);
      while (!c.recording() && steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Read before firing, because the loop undoes the set-up as soon as it sees the signal.
      on_while_running = c.recording();
      stop.Fire();
    });
    // Blocks this thread until `stopper` fires the signal, which is why the check made during the
    // run needs a thread of its own.
    EXPECT_TRUE(RunProfiling(c.option, up.Fn(), &stop).Is(ErrStopped()));
    stopper.join();
    EXPECT_TRUE(on_while_running);
    EXPECT_FALSE(c.recording());
    EXPECT_TRUE(up.got.empty());
  }
}

TEST(ProfileLoopTest, IntervalOfZeroOrLessPausesAtLeastTheMinimum) {
  for (const char* option : {"threadcreate/0s", "threadcreate/-5s"}) {
    SCOPED_TRACE(option);
    LogCapture::Scope log;
    FakeUpload up;
    up.stop_after = 2;
    const auto start = steady_clock::now();
    EXPECT_TRUE(RunProfiling(option, up.Fn(), &up.stop).Is(ErrStopped()));
    ASSERT_EQ(up.when.size(), 2u);
    // The first profile is also written only after a full pause, so even the first upload comes at
    // least one second after the start.
    EXPECT_GE(up.when[0] - start, kMinInterval);
    EXPECT_GE(up.when[1] - up.when[0], kMinInterval);
  }
}

}  // namespace
}  // namespace om::prof
