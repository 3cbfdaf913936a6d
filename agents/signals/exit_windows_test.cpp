// The exit sequence started by the console events Windows hands the agent: Ctrl-Break and Ctrl-C
// are the interrupt, closing the console the terminate signal. A test runner has no console whose
// keys or closing could raise them, so they go to the handler as the system calls it.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "agents/signals/exit.h"
#include "core/sync/detached_thread.h"

namespace om::signals::internal {
BOOL TEST_ConsoleEvent(DWORD event);
}  // namespace om::signals::internal

namespace om::agentsignals {
namespace {

// The process is not ended by the event but by the exit sequence, with status 0 and its final
// line; a second event during the sequence changes nothing.
TEST(AgentSignalsWindowsDeathTest, ConsoleEventRunsTheExitSequenceAndExitsZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // children re-run the binary
  struct Case {
    DWORD event;
    const char* text;
  };
  for (const Case& c : {Case{CTRL_BREAK_EVENT, "interrupt"}, Case{CTRL_C_EVENT, "interrupt"},
                        Case{CTRL_CLOSE_EVENT, "terminated"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EXIT(
        {
          // Raised from a thread of its own, as the system does, once the handler is in place.
          StartDetachedThread([event = c.event] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            signals::internal::TEST_ConsoleEvent(event);
          });
          TEST_HandleStandardSignals({.send_shutdown_event = [](const std::string&) {},
                                      .name = "om-docdb-control",
                                      .version = "1.9.155",
                                      .cleanup =
                                          [](const signals::Signal&, ProgressSlot&) {
                                            signals::internal::TEST_ConsoleEvent(CTRL_BREAK_EVENT);
                                            return true;
                                          },
                                      .deadline = kExitDeadline});
        },
        ::testing::ExitedWithCode(0),
        // GoogleTest's simple regular expressions on Windows: no brackets or groups.
        std::string(" om-docdb-control version 1\\.9\\.155 exiting on ") + c.text +
            " \\[event:sent\\] \\[extra:clean\\]\n$");
  }
}

}  // namespace
}  // namespace om::agentsignals
