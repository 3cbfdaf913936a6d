/*
 * Tests the state handle, its guard and its watchdog, reading results from the stored word, the
 * log and a recording callback. The first tests check how the final word follows from earlier
 * reports and that an ended state refuses more. The unwinding test compares exceptions thrown
 * before and after a guard is made. The watchdog test moves a manual clock in steps and waits for
 * the thread to sleep again before looking.
 */
#include "agents/checkin/state.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "agents/checkin/checkin.h"
#include "agents/checkin/testing/checkin_case.h"
#include "core/chan/defer.h"

namespace om::checkin {
namespace {

using std::chrono::seconds;

// Records every status word a state hands to its callback.
struct Words {
  std::mutex mu;
  std::vector<std::string> seen;
  // The callback captures `this`, so the recorder must outlive the state's reports. The mutex is
  // there because the watchdog calls it from its own thread.
  std::function<void(const std::string&)> Callback() {
    return [this](const std::string& w) {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(w);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
};

class StateTest : public ::testing::Test, protected testing::CheckinCase {};

TEST_F(StateTest, EndingWordFollowsTheLastReport) {
  const struct {
    const char* name;
    std::function<void(State&)> reports;
    const char* want;
  } cases[] = {
      {"no report", [](State&) {}, "ExitedOK"},
      {"ok", [](State& s) { s.Ok(); }, "ExitedOK"},
      {"warn", [](State& s) { s.Warn("slow"); }, "ExitedWarn"},
      {"unfinished", [](State& s) { s.Unfinished("half done"); }, "ExitedWarn"},
      {"error", [](State& s) { s.Error("boom"); }, "Exited"},
      {"error then ok",
       [](State& s) {
         s.Error("boom");
         s.Ok();
       },
       "ExitedOK"},
      {"warn then false cond",
       [](State& s) {
         s.Warn("w");
         // A false condition reports nothing, so "Warn" is still the stored word when the state
         // exits.
         s.CondOk(false);
       },
       "ExitedWarn"},
      {"error then true cond",
       [](State& s) {
         s.Error("e");
         s.CondOk(true);
       },
       "ExitedOK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = StartWithTimeout(c.name, {});
    EXPECT_EQ(state->Name(), c.name);
    EXPECT_EQ(state->Get(), "Started");
    c.reports(*state);
    state->Exit();
    EXPECT_EQ(state->Get(), c.want);
  }
  EXPECT_EQ(logs_->Messages("DEBUG").front(), "checkin start for no report");
}

TEST_F(StateTest, ReportAfterExitIsAProgrammingError) {
  auto state = StartWithTimeout("SendVarsToAPI", {});
  state->Exit();
  try {
    state->Ok();
    FAIL() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "checkin OK for exited SendVarsToAPI");
  }
  EXPECT_THROW(state->Exit(), std::logic_error);
  // The refused reports left the record untouched.
  EXPECT_EQ(state->Get(), "ExitedOK");
}

TEST_F(StateTest, UnwindingTaskReportsErrorThenExitedAndTheFailureGoesOn) {
  Words words;
  auto body = [&] {
    auto state = StartWithTimeout("failing", {});
    state->Subscribe(words.Callback());
    // Destroyed before `state`, while the exception is already propagating, so it counts 1 against
    // the 0 seen at its creation.
    ExitGuard exit_state(state);
    state->Ok();
    throw std::runtime_error("task failed");
  };
  EXPECT_THROW(body(), std::runtime_error);
  // "Started" is missing because it was stored before the callback was subscribed.
  EXPECT_EQ(words.Get(), (std::vector<std::string>{"OK", "Error", "Exited"}));
  EXPECT_EQ(internal::StoredStatus("failing"), "Exited");

  // A guard made while another exception is already in flight (inside a destructor during
  // unwinding) ends normally unless a newer exception escapes its own scope.
  Words inner;
  try {
    // This runs while "outer" unwinds, so the guard sees one exception at its creation and one at
    // its end. The count hasn't grown, and the exit is a normal one.
    Defer on_unwind([&] {
      auto state = StartWithTimeout("cleanup", {});
      state->Subscribe(inner.Callback());
      ExitGuard exit_state(state);
      state->Warn("tidying");
    });
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(inner.Get(), (std::vector<std::string>{"Warn", "ExitedWarn"}));

  // Exit called directly from a clean-up step while the task's exception propagates.
  Words direct;
  auto state = StartWithTimeout("direct", {});
  state->Subscribe(direct.Callback());
  try {
    // Here the state was made with no exception in flight and Exit runs with one, so "Error"
    // precedes "Exited" even without a guard.
    Defer exit_state([&] { state->Exit(); });
    throw std::runtime_error("body");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(direct.Get(), (std::vector<std::string>{"Error", "Exited"}));
}

TEST_F(StateTest, WatchdogStoresTimeoutOnceAndWarnsAtMostOnceAMinute) {
  Words words;
  auto state = StartWithTimeout("MonitorDocumentDBCluster", seconds(10));
  state->Subscribe(words.Callback());
  // Waiting for the sleeper after each move lets the watchdog finish its pass before the test
  // checks the results.
  auto step = [&](int s) {
    clock_->Advance(seconds(s));
    ASSERT_TRUE(clock_->WaitForSleepers(1));
  };
  // The watchdog must be asleep before the clock first moves, or its 10 s would be counted from a
  // later time.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  step(10);  // t=1010: the first lapse
  EXPECT_EQ(state->Get(), "Timeout");
  // At 1060 just 50 s have gone by since the warning at 1010, short of the 60 s needed for
  // another.
  for (int i = 0; i < 5; ++i) step(10);  // up to t=1060: still timed out, no new warning
  EXPECT_EQ(logs_->Messages("WARN"),
            std::vector<std::string>{"checkin timeout for MonitorDocumentDBCluster"});
  step(10);  // t=1070: a minute after the first warning
  EXPECT_EQ(logs_->Messages("WARN").size(), 2u);

  // No wait here: the watchdog went to sleep at 1070 for 10 s and isn't due before 1080.
  clock_->Advance(seconds(5));  // t=1075: a report ends the lapse
  state->Ok();
  EXPECT_EQ(state->Get(), "OK");
  // The watchdog wakes, finds 5 of its 10 s used and sleeps for the other 5.
  step(5);  // t=1080: 5 s since the report
  EXPECT_EQ(state->Get(), "OK");
  step(5);  // t=1085: a new lapse
  EXPECT_EQ(state->Get(), "Timeout");
  // The last warning was at 1070, just 15 s ago, so the new lapse is stored without one.
  EXPECT_EQ(logs_->Messages("WARN").size(), 2u);
  // The first lapse spans several wake-ups but reaches the callback once.
  EXPECT_EQ(words.Get(), (std::vector<std::string>{"Timeout", "OK", "Timeout"}));

  // "Timeout" isn't among the words that soften an exit, so the end stays a plain "Exited".
  state->Exit();
  EXPECT_EQ(state->Get(), "Exited");
}

}  // namespace
}  // namespace om::checkin
