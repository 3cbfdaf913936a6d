// The exit sequence started by real POSIX signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "agents/signals/exit.h"
#include "core/chan/queue.h"
#include "core/signals/signals.h"

namespace om::agentsignals {
namespace {

// The whole path with real signals: the process is not ended by the signal but by the exit
// sequence, with status 0; a second signal during the sequence changes nothing.
TEST(AgentSignalsDeathTest, SignalRunsTheExitSequenceAndExitsZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // children re-run the binary
  struct Case {
    int signo;
    const char* text;
  };
  for (const Case& c : {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EXIT(
        {
          signals::BlockStandardSignals();
          ::kill(::getpid(), c.signo);  // pending until the handler is installed
          TEST_HandleStandardSignals({.send_shutdown_event = [](const std::string&) {},
                                      .name = "om-docdb-control",
                                      .version = "1.9.155",
                                      .cleanup =
                                          [](const signals::Signal&, ProgressSlot&) {
                                            ::kill(::getpid(), SIGINT);
                                            ::kill(::getpid(), SIGTERM);
                                            return true;
                                          },
                                      .deadline = kExitDeadline});
        },
        ::testing::ExitedWithCode(0),
        std::string("^[0-9/]{10} [0-9:]{8} \\[INFO\\] pid\\[[0-9]+\\] om-docdb-control version "
                    "1\\.9\\.155 exiting on ") +
            c.text + " \\[event:sent\\] \\[extra:clean\\]\n$");
  }
}

// The one test with the real 5.5-second deadline.
TEST(AgentSignalsDeathTest, HangingCleanupEndsAtTheDeadline) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // children re-run the binary
  EXPECT_EXIT(
      {
        signals::BlockStandardSignals();
        ::kill(::getpid(), SIGTERM);
        TEST_HandleStandardSignals({.send_shutdown_event = [](const std::string&) {},
                                    .name = "om-docdb-control",
                                    .version = "1.9.155",
                                    .cleanup =
                                        [](const signals::Signal&, ProgressSlot& p) {
                                          p.Store("sendToAggrExited");
                                          chan::Queue<int> never(1);
                                          never.Recv();
                                          return true;
                                        },
                                    .deadline = kExitDeadline});
      },
      ::testing::ExitedWithCode(0),
      "exiting on terminated \\[event:sent\\] \\[extra:timeout:sendToAggrExited\\]\n$");
}

}  // namespace
}  // namespace om::agentsignals
