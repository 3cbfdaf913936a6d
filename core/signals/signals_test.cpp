#include "core/signals/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/signals/testing/held_handler.h"
#include "core/sync/detached_thread.h"

namespace om::signals {
namespace {

TEST(SignalTest, TextForms) {
  EXPECT_EQ(kInterrupt.String(), "interrupt");
  EXPECT_EQ(kTerminate.String(), "terminated");
}

// The queue is process-wide and made once, so its whole life is one test: nothing installed,
// installing, a second installation, self-interrupts against the capacity of 1, and real signals
// that must reach the handler instead of ending the process.
TEST(SignalsTest, QueueLifecycle) {
  EXPECT_FALSE(SelfInterrupt()) << "no handler installed yet";

  Install();
  try {
    Install();
    ADD_FAILURE() << "second installation accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "HandleStandardSignals called twice");
  }

  // The handler reports each signal, then waits until the test releases it.
  testing::HeldHandler handler;

  ASSERT_TRUE(SelfInterrupt());
  EXPECT_EQ(handler.Next(), kInterrupt);  // the handler now holds it; the queue is empty
  EXPECT_TRUE(SelfInterrupt());           // fills the queue
  EXPECT_FALSE(SelfInterrupt());          // full: dropped
  handler.Release();
  EXPECT_EQ(handler.Next(), kInterrupt);
  EXPECT_EQ(handler.Next(std::chrono::milliseconds(50)), std::nullopt)
      << "the dropped self-interrupt was delivered";

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  handler.Release();
  EXPECT_EQ(handler.Next(), kTerminate);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  handler.Release();
  EXPECT_EQ(handler.Next(), kInterrupt);
  handler.ReleaseAll();  // lets the handler return from now on
}

TEST(SignalsTest, ThreadsStartedWithStandardSignalsBlocked) {
  auto blocked = [](const sigset_t& mask) {
    return sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1;
  };
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  ASSERT_FALSE(blocked(before)) << "this test's main thread starts with the signals unblocked";
  bool in_thread = false;
  std::thread t;
  WithStandardSignalsBlocked([&] {
    t = std::thread([&] {
      sigset_t mask;
      pthread_sigmask(SIG_SETMASK, nullptr, &mask);
      in_thread = blocked(mask);
    });
  });
  t.join();
  EXPECT_TRUE(in_thread);
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  EXPECT_FALSE(sigismember(&after, SIGINT) || sigismember(&after, SIGTERM));  // given back
}

// With the signals blocked before any thread starts, a signal sent before the handler exists is
// kept pending and delivered once it is installed.
TEST(SignalsDeathTest, EarlySignalWaitsForTheHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // children re-run the binary
  EXPECT_EXIT(
      {
        BlockStandardSignals();
        ::kill(::getpid(), SIGTERM);  // pending: the process goes on
        HandleStandardSignals([](const Signal& s) {
          std::fprintf(stderr, "got %s\n", s.String().c_str());
          std::_Exit(3);
        });
      },
      ::testing::ExitedWithCode(3), "^got terminated\n$");
}

TEST(SignalsDeathTest, SecondCallOnATaskEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // children re-run the binary
  EXPECT_DEATH(
      {
        StartDetachedThread([] { HandleStandardSignals([](const Signal&) {}); });
        std::thread([] { HandleStandardSignals([](const Signal&) {}); }).join();
        std::thread([] { HandleStandardSignals([](const Signal&) {}); }).join();
      },
      "HandleStandardSignals called twice");
}

}  // namespace
}  // namespace om::signals
