// The console events as the system hands them to the handler. Tests call the handler directly:
// a test runner has no console whose closing could raise the events.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/signals/signals.h"
#include "core/signals/testing/held_handler.h"
#include "core/sync/detached_thread.h"

namespace om::signals::internal {
BOOL TEST_ConsoleEvent(DWORD event);
}  // namespace om::signals::internal

namespace om::signals {
namespace {

using std::chrono::seconds;

// The queue is process-wide and made once, so its whole life is one test.
TEST(SignalsWindowsTest, ConsoleEventsReachTheQueue) {
  EXPECT_FALSE(SelfInterrupt()) << "no handler installed yet";
  Install();
  EXPECT_THROW(Install(), std::logic_error);

  testing::HeldHandler handler;

  // Events after which the process goes on: handled at once.
  const struct {
    DWORD event;
    Signal want;
  } kReturning[] = {{CTRL_C_EVENT, kInterrupt}, {CTRL_BREAK_EVENT, kInterrupt}};
  for (const auto& c : kReturning) {
    SCOPED_TRACE(c.event);
    EXPECT_TRUE(internal::TEST_ConsoleEvent(c.event));
    EXPECT_EQ(handler.Next(), c.want);
    handler.Release();
  }

  // Events after which Windows ends the process once the handler returns: the signal is
  // delivered and the handler keeps the process alive for the exit sequence.
  auto returned = std::make_shared<std::atomic<int>>(0);
  for (DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    SCOPED_TRACE(event);
    StartDetachedThread([event, returned] {
      internal::TEST_ConsoleEvent(event);
      returned->fetch_add(1);
    });
    EXPECT_EQ(handler.Next(), kTerminate);
    handler.Release();
  }
  std::this_thread::sleep_for(seconds(1));
  EXPECT_EQ(returned->load(), 0) << "a handler returned before the exit sequence could run";

  // Other events are not the agent's.
  EXPECT_FALSE(internal::TEST_ConsoleEvent(42));
  EXPECT_EQ(handler.Next(std::chrono::milliseconds(50)), std::nullopt);

  EXPECT_TRUE(SelfInterrupt());
  EXPECT_EQ(handler.Next(), kInterrupt);
  handler.ReleaseAll();
}

}  // namespace
}  // namespace om::signals
