/*
 * Runs the exit sequence inside the test process, passing the signal in as a value, and checks the
 * returned markers against the captured log. The fixture supplies a sender that queues its
 * messages, a progress slot and a way to block a task until the test ends. Tasks left over at a
 * deadline are detached, so whatever they still touch is held by shared pointer or copied.
 */
#include "agents/signals/exit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/chan/queue.h"
#include "log/log.h"
#include "log/process.h"
#include "log/testing/log_capture.h"

namespace om::agentsignals {
namespace {

using log::testing::LogCapture;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the exit sequence with a capturing log. Tasks that block wait on `release_`, which is
// closed when the test ends.
class ExitSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetDestination(capture_);
    log::SetLevel(log::kInfo);
  }
  void TearDown() override {
    // Closing the queue wakes the tasks still blocked in Block(), so they do not linger into later
    // tests.
    release_->Close();
    log::ResetDestination();
    log::SetLevel(log::kInfo);
  }

  // The default deadline of an hour is out of reach, so a test that passes none sees finished
  // tasks and not timeouts.
  ExitSequence Sequence(Cleanup cleanup,
                        std::chrono::nanoseconds deadline = std::chrono::hours(1)) {
    return ExitSequence{[this](const std::string& m) { sent_.Send(m); }, "om-docdb-control",
                        "1.9.155", std::move(cleanup), deadline};
  }
  // Blocks the calling task until the test ends.
  std::function<void()> Block() {
    // Captures the queue's shared pointer and not `this`, as the blocked task may still be
    // returning from Recv when the fixture is gone.
    return [release = release_] { release->Recv(); };
  }
  // Fails instead of hanging when the sequence does not end.
  ExitMarkers Run(const ExitSequence& seq, signals::Signal sig = signals::kInterrupt) {
    auto result =
        std::async(std::launch::async, [&] { return RunExitSequence(sig, seq, progress_); });
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the exit sequence did not end";
      // Returning would not help: the destructor of a future from std::async waits for its task,
      // which is the one that hangs.
      std::_Exit(1);
    }
    return result.get();
  }
  std::string FinalLine() {
    auto lines = capture_->Bodies();
    return lines.empty() ? "" : lines.back();
  }

  std::shared_ptr<LogCapture> capture_ = std::make_shared<LogCapture>();
  std::shared_ptr<chan::Queue<int>> release_ = std::make_shared<chan::Queue<int>>(1);
  std::shared_ptr<ProgressSlot> progress_ = std::make_shared<ProgressSlot>();
  // The sender puts its message here from the event's thread; the room for four means Send need
  // not wait for the test to read.
  chan::Queue<std::string> sent_{4};
};

TEST_F(ExitSequenceTest, MarkersOfAFinishedCleanup) {
  struct Case {
    Cleanup cleanup;
    std::string extra;
  };
  const Case cases[] = {
      {[](const signals::Signal&, ProgressSlot&) { return true; }, "[extra:clean]"},
      {[](const signals::Signal&, ProgressSlot&) { return false; }, "[extra:dirty]"},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    // Each case needs a fresh capture, because the final line lets nothing more into the log it
    // was written to.
    auto capture = std::make_shared<LogCapture>();
    log::SetDestination(capture);
    ExitMarkers m = Run(Sequence(c.cleanup), signals::kTerminate);
    // ElementsAre below expects the final line alone, which shows that this later line was
    // dropped.
    log::Println("checkin OK");  // a task finishing its work while the process ends
    EXPECT_EQ(m.event, "[event:sent]");
    EXPECT_EQ(m.extra, c.extra);
    EXPECT_THAT(capture->Bodies(),
                ElementsAre("[INFO] pid[" + std::to_string(log::Pid()) +
                            "] om-docdb-control version 1.9.155 exiting on terminated "
                            "[event:sent] " +
                            c.extra + "\n"));
    std::string message;
    // No wait is needed: the marker "[event:sent]" means that the sender had already returned.
    ASSERT_EQ(sent_.TryRecv(message), chan::RecvStatus::kValue);
    EXPECT_EQ(message, "om-docdb-control 1.9.155 stopped: signal received (terminated)");
  }
}

TEST_F(ExitSequenceTest, CleanupGetsTheSignalAndTheSlot) {
  signals::Signal seen = signals::kInterrupt;
  // Capturing `seen` by reference is fine here, since Run comes back only after the routine has
  // finished.
  ExitMarkers m = Run(Sequence([&](const signals::Signal& s, ProgressSlot& p) {
                        seen = s;
                        p.Store("sendToAggrExited");
                        return true;
                      }),
                      signals::kTerminate);
  EXPECT_EQ(m.extra, "[extra:clean]");
  EXPECT_EQ(seen, signals::kTerminate);
  EXPECT_EQ(progress_->Text(), "sendToAggrExited");
}

TEST_F(ExitSequenceTest, CleanupStillRunningAtTheDeadlineShowsItsProgress) {
  struct Case {
    std::function<void(ProgressSlot&)> store;
    std::string extra;
  };
  // The three cases are a stored text, a slot never written, which reads "<nil>", and a text
  // function that throws, which reads "panic" instead of breaking the exit.
  const Case cases[] = {
      {[](ProgressSlot& p) { p.Store("sendToAggrExited"); }, "[extra:timeout:sendToAggrExited]"},
      {[](ProgressSlot&) {}, "[extra:timeout:<nil>]"},
      {[](ProgressSlot& p) { p.StoreFunc([]() -> std::string { throw std::bad_alloc(); }); },
       "[extra:timeout:panic]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    progress_ = std::make_shared<ProgressSlot>();
    capture_ = std::make_shared<LogCapture>();  // the final line closes the last one
    log::SetDestination(capture_);
    auto stored = std::make_shared<chan::Signal>();
    auto block = Block();
    // `stored` and `block` are copied because the routine goes on using them after Run has
    // returned. `c` is used by reference only before `stored` fires.
    ExitMarkers m = Run(Sequence(
        [&, stored, block](const signals::Signal&, ProgressSlot& p) {
          c.store(p);
          stored->Fire();
          block();
          return true;
        },
        milliseconds(300)));
    // Tells a slow machine from a real failure: if the routine had not stored anything within 300
    // ms, the marker would be wrong for that reason alone.
    EXPECT_TRUE(stored->Fired()) << "the deadline came before the routine stored its progress";
    EXPECT_EQ(m.extra, c.extra);
    EXPECT_EQ(m.event, "[event:sent]");
    EXPECT_THAT(FinalLine(), HasSubstr("exiting on interrupt [event:sent] " + c.extra + "\n"));
  }
}

// The mirror image of a hanging clean-up: the sender blocks past the 100 ms deadline while the
// routine finishes, so one marker times out and the other still says clean.
TEST_F(ExitSequenceTest, UnansweredShutdownEventTimesOut) {
  auto block = Block();
  ExitSequence seq =
      Sequence([](const signals::Signal&, ProgressSlot&) { return true; }, milliseconds(100));
  seq.send_shutdown_event = [block](const std::string&) { block(); };
  ExitMarkers m = Run(seq);
  EXPECT_EQ(m.event, "[event:timeout]");
  EXPECT_EQ(m.extra, "[extra:clean]");
  EXPECT_THAT(FinalLine(), HasSubstr(" [event:timeout] [extra:clean]\n"));
}

TEST_F(ExitSequenceTest, PanickingCleanupIsLoggedAndReported) {
  ExitMarkers m = Run(Sequence([](const signals::Signal&, ProgressSlot&) -> bool {
    throw std::runtime_error("closed twice");
  }));
  EXPECT_EQ(m.extra, "[extra:panic]");
  auto lines = capture_->Bodies();
  // Fatal, because both lines are indexed next: the panic with its stack trace comes first as one
  // entry, then the final line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("[INFO] pid[" + std::to_string(log::Pid()) +
                                   "] EXIT CLEANUP PANIC: closed twice\n#0 "));
  EXPECT_THAT(lines[1], HasSubstr("exiting on interrupt [event:sent] [extra:panic]\n"));
}

TEST_F(ExitSequenceTest, NothingIsWrittenBelowInfo) {
  // The final line is logged at info level, so raising the level hides it, yet the markers are
  // still returned. TearDown puts the level back.
  log::SetLevel(log::kWarn);
  ExitMarkers m = Run(Sequence(nullptr));
  EXPECT_EQ(m.event, "[event:sent]");
  EXPECT_TRUE(capture_->Bodies().empty());
}

}  // namespace
}  // namespace om::agentsignals
