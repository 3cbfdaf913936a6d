#include "agents/signals/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/testing/log_capture.h"

namespace om::agentsignals {
namespace {

using log::testing::LogCapture;

struct Recorder {
  std::vector<std::string> sent;  // shutdown events
  int cleanups = 0;
  ExitSequence Sequence() {
    return ExitSequence{[this](const std::string& m) { sent.push_back(m); }, "om-docdb-control",
                        "1.9.155",
                        [this](const signals::Signal&, ProgressSlot&) {
                          ++cleanups;
                          return true;
                        },
                        std::chrono::seconds(30)};
  }
};

// A stop before start-up has announced the agent ends start-up there: no shutdown event, no
// clean-up, a final line that says so, and start-up may send nothing more.
TEST(StartupGateTest, StopDuringStartUpEndsItWithoutAnnouncingAnything) {
  for (const signals::Signal& sig : {signals::kInterrupt, signals::kTerminate}) {
    SCOPED_TRACE(sig.String());
    LogCapture::Scope logs(log::kInfo);
    Recorder rec;
    StartupGate gate("om-docdb-control", "1.9.155");
    EXPECT_TRUE(gate.Proceed());
    gate.Stop(sig);
    EXPECT_FALSE(gate.Proceed());
    EXPECT_FALSE(gate.Finish(rec.Sequence()));
    gate.Stop(signals::kInterrupt);  // a second stop changes nothing
    EXPECT_EQ(logs->Messages("INFO"),
              std::vector<std::string>{"om-docdb-control version 1.9.155 stopped during start-up "
                                       "on " +
                                       sig.String()});
    EXPECT_TRUE(rec.sent.empty());
    EXPECT_EQ(rec.cleanups, 0);
  }
}

// Once start-up has finished, a stop is the orderly exit: its shutdown event and clean-up run
// and the usual final line is written.
TEST(StartupGateTest, StopAfterStartUpRunsTheExitSequence) {
  LogCapture::Scope logs(log::kInfo);
  Recorder rec;
  StartupGate gate("om-docdb-control", "1.9.155");
  ASSERT_TRUE(gate.Proceed());
  ASSERT_TRUE(gate.Finish(rec.Sequence()));
  EXPECT_FALSE(gate.Proceed());  // start-up is over
  gate.Stop(signals::kTerminate);
  gate.Stop(signals::kInterrupt);
  EXPECT_EQ(rec.sent, std::vector<std::string>{
                          "om-docdb-control 1.9.155 stopped: signal received (terminated)"});
  EXPECT_EQ(rec.cleanups, 1);
  EXPECT_EQ(logs->Messages("INFO"),
            std::vector<std::string>{"om-docdb-control version 1.9.155 exiting on terminated "
                                     "[event:sent] [extra:clean]"});
}

}  // namespace
}  // namespace om::agentsignals
