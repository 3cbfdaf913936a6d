/*
 * Tests the variable sender at two levels. VarSenderTest calls the handlers directly on the test's
 * own thread and moves a manual ticker by hand, so timing is counted in base ticks and no real
 * time passes. SendVarsTaskTest runs the whole loop on a second thread and uses a queue of step
 * signals to learn when an event has been handled. Both use a scripted reporter in place of the
 * service, and reset the check-in registry and the log capture around each test, since these are
 * shared by the process.
 */
#include "agents/common/sendstuff/vars.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "agents/checkin/checkin.h"
#include "log/testing/log_capture.h"

namespace om::sendstuff {
namespace {

using internal::VarSender;
using log::testing::LogCapture;
using Reply = om::Result<std::optional<api::ApiResponse>>;

Reply Status(int code, std::string text) {
  api::ApiResponse r;
  r.http.status_code = code;
  r.http.status = std::move(text);
  return {r, {}};
}
Reply Failure(const char* message) { return {std::nullopt, Error::New(message)}; }

// Answers with the scripted replies in turn, then with 200.
class FakeReporter : public VariablesReporter {
 public:
  // The lock covers both the script and the record, because in the task tests this runs on the
  // sender's thread while the test may call Count().
  Reply ReportVariables(uint64_t host_id, const api::StringMap& vars) override {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(host_id, 7u);
    calls.push_back(vars);
    if (replies.empty()) return Status(200, "200 OK");
    Reply r = replies.front();
    replies.pop_front();
    return r;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return calls.size();
  }
  std::mutex mu;
  std::deque<Reply> replies;
  std::vector<api::StringMap> calls;
};

class VarSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    checkin::internal::TEST_Reset();
    logs_ = LogCapture::Install();
    // A draw of 0 makes the schedule fixed: the first tick comes 5 base ticks after a change,
    // later ones 300 apart.
    sender_ = std::make_unique<VarSender>(reporter_, 7, *ticker_, [] { return 0; });
  }
  void TearDown() override {
    // The sender goes first, so that its destructor ends the check-in state before the registry is
    // reset.
    sender_.reset();
    LogCapture::Uninstall();
    checkin::internal::TEST_Reset();
  }

  // Fans out n base ticks, handing each delivered one to the sender the way its loop does.
  // Gives the numbers (1..n) of the ticks that were delivered.
  std::vector<int> Ticks(int n) {
    std::vector<int> delivered;
    for (int i = 1; i <= n; ++i) {
      ticker_->Tick(polytick::TimePoint(std::chrono::seconds(++now_)));
      polytick::TimePoint t;
      // Polled after each base tick without blocking, so a delivered tick is tied to the base tick
      // that caused it, and a new period set by OnTick holds from the next one.
      if (sender_->Ticks().TryRecv(t) == chan::RecvStatus::kValue) {
        delivered.push_back(i);
        // Keeps the answer of the latest delivered tick only; base ticks that deliver nothing
        // leave it as it was.
        ended_ = sender_->OnTick();
      }
    }
    return delivered;
  }
  std::string State() { return checkin::internal::StoredStatus("SendVarsToAPI"); }

  std::shared_ptr<polytick::ManualTicker> ticker_ = polytick::NewManual();
  FakeReporter reporter_;
  std::shared_ptr<LogCapture> logs_;
  std::unique_ptr<VarSender> sender_;
  int64_t now_ = 0;
  bool ended_ = false;
};

TEST_F(VarSenderTest, SendsOneMergedBatchFiveTicksAfterTheLastChangeThenPauses) {
  EXPECT_TRUE(Ticks(100).empty());  // idle: paused
  sender_->OnVars({{"docdb.engine", "docdb"}, {"docdb.port", "27017"}});
  EXPECT_TRUE(Ticks(2).empty());
  sender_->OnVars({{"docdb.port", "27018"}});  // the later value wins; the send moves back
  // The second change came after 2 ticks and started the count again, so the send falls on tick 7
  // after the first change, not on tick 5.
  EXPECT_EQ(Ticks(5), std::vector<int>{5});
  ASSERT_EQ(reporter_.calls.size(), 1u);
  EXPECT_EQ(reporter_.calls[0],
            (api::StringMap{{"docdb.engine", "docdb"}, {"docdb.port", "27018"}}));
  EXPECT_EQ(logs_->Messages("INFO"), std::vector<std::string>{"sending 2 variables to API"});
  EXPECT_EQ(State(), "OK");
  EXPECT_TRUE(sender_->pending().empty());
  // 2000 ticks are well over the 300-tick period, so a subscription left running would have shown
  // up here.
  EXPECT_TRUE(Ticks(2000).empty());  // paused again
  EXPECT_FALSE(ended_);
}

TEST_F(VarSenderTest, EmptyMapNeitherArmsNorPostponesTheSend) {
  sender_->OnVars({});
  EXPECT_TRUE(Ticks(100).empty());
  sender_->OnVars({{"a", "1"}});
  EXPECT_TRUE(Ticks(3).empty());
  sender_->OnVars({});
  // 3 ticks before the empty map and 2 after it make the 5 counted from the real change.
  EXPECT_EQ(Ticks(2), std::vector<int>{2});
}

TEST_F(VarSenderTest, FailedSendKeepsTheBatchAndRetries) {
  // Two failures of different kinds: no reply at all, and a reply with a status other than 200.
  // The third call finds the script empty and gets 200.
  reporter_.replies = {Failure("connection reset by peer"),
                       Status(500, "500 Internal Server Error")};
  sender_->OnVars({{"a", "1"}});
  EXPECT_EQ(Ticks(5), std::vector<int>{5});
  EXPECT_EQ(State(), "Error");
  EXPECT_EQ(sender_->pending(), (api::StringMap{{"a", "1"}}));

  // The period stays at p + 300 (p = 0 here): the next tick retries.
  EXPECT_EQ(Ticks(300), std::vector<int>{300});
  EXPECT_EQ(State(), "Error");

  // A new change retries 5 ticks after it arrives.
  sender_->OnVars({{"b", "2"}});
  EXPECT_EQ(Ticks(5), std::vector<int>{5});
  EXPECT_EQ(State(), "OK");
  ASSERT_EQ(reporter_.calls.size(), 3u);
  EXPECT_EQ(reporter_.calls[0], reporter_.calls[1]);
  EXPECT_EQ(reporter_.calls[2], (api::StringMap{{"a", "1"}, {"b", "2"}}));
  // The second line shows 500 twice because the code and the status text, which itself starts with
  // the code, are both logged.
  EXPECT_EQ(logs_->Messages("WARN"),
            (std::vector<std::string>{"error sending variables: connection reset by peer",
                                      "error sending variables: 500 500 Internal Server Error"}));
  EXPECT_TRUE(Ticks(1000).empty());
}

TEST_F(VarSenderTest, TenthChangeOfABurstLogsTheFloodAndLaterChangesNoLongerPostpone) {
  for (int i = 0; i < 10; ++i) {
    sender_->OnVars({{"k" + std::to_string(i), "v"}});
    // Each change sets the send 5 ticks ahead again, so the single tick after it is never the due
    // one.
    EXPECT_TRUE(Ticks(1).empty());
  }
  EXPECT_EQ(
      logs_->Messages("INFO"),
      std::vector<std::string>{
          "SendVarsToAPI hammered by map[k0:v k1:v k2:v k3:v k4:v k5:v k6:v k7:v k8:v k9:v]"});
  sender_->OnVars({{"k10", "v"}});           // merged without moving the send
  // One of the 5 ticks was already spent in the last round of the loop above, which leaves 4.
  EXPECT_EQ(Ticks(4), std::vector<int>{4});  // 5 ticks after the 10th change
  ASSERT_EQ(reporter_.calls.size(), 1u);
  EXPECT_EQ(reporter_.calls[0].size(), 11u);

  // The flood line is written once per run.
  for (int i = 0; i < 10; ++i) sender_->OnVars({{"again" + std::to_string(i), "v"}});
  EXPECT_EQ(Ticks(5), std::vector<int>{5});
  const auto info = logs_->Messages("INFO");
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[1], "sending 11 variables to API");
  EXPECT_EQ(info[2], "sending 10 variables to API");
}

TEST_F(VarSenderTest, FloodOfFiftyOrMoreVariablesIsLoggedAsACount) {
  api::StringMap big;
  for (int i = 0; i < 60; ++i) big["v" + std::to_string(i)] = "x";
  for (int i = 0; i < 9; ++i) sender_->OnVars({{"k" + std::to_string(i), "v"}});
  // This is the tenth change. It is merged before the size is checked, so the batch holds 9 + 60 =
  // 69 names, too many to be listed.
  sender_->OnVars(big);
  EXPECT_EQ(logs_->Messages("INFO"), std::vector<std::string>{"SendVarsToAPI hammered by 69 vars"});
}

TEST_F(VarSenderTest, ClosedQueueEndsAfterTheFirstSuccessfulSend) {
  reporter_.replies = {Failure("timeout")};
  sender_->OnVars({{"a", "1"}});
  EXPECT_FALSE(sender_->OnQueueClosed());  // something is pending: wait for the tick
  // The failed send on tick 5 keeps the period, so the retry comes 300 ticks later, and its
  // success ends the sender because the queue is closed.
  Ticks(5);
  EXPECT_FALSE(ended_);  // failed: keeps trying
  Ticks(300);
  EXPECT_TRUE(ended_);
  EXPECT_EQ(reporter_.calls.size(), 2u);
}

TEST_F(VarSenderTest, EndOfTicksWarnsAboutWhatIsLeft) {
  sender_->OnVars({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  sender_->OnTicksEnded();
  EXPECT_EQ(logs_->Messages("WARN"),
            std::vector<std::string>{"exiting SendVarsToAPI with 3 unsent variables"});
  EXPECT_TRUE(reporter_.calls.empty());
}

// The task itself: the loop over both queues and what happens on its way out.
class SendVarsTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    checkin::internal::TEST_Reset();
    logs_ = LogCapture::Install();
  }
  void TearDown() override {
    // Destroying a std::thread that is still joinable would terminate the process.
    if (task_.joinable()) task_.join();
    LogCapture::Uninstall();
    checkin::internal::TEST_Reset();
  }
  void Start() {
    internal::Options opts;
    opts.draw = [] { return 0; };
    // Runs on the task's thread. The queue has room for 100 signals, so the loop does not block on
    // steps the test never reads.
    opts.after_step = [this] { steps_.Send(0); };
    task_ =
        std::thread([this, opts] { internal::SendVarsToAPI(vars_, reporter_, 7, *ticker_, opts); });
  }
  // Waits until the loop has handled one more event, so what the test does next cannot overtake
  // it.
  bool Step() { return steps_.Recv().has_value(); }

  std::shared_ptr<polytick::ManualTicker> ticker_ = polytick::NewManual();
  FakeReporter reporter_;
  chan::Queue<api::StringMap> vars_{10};
  chan::Queue<int> steps_{100};
  std::shared_ptr<LogCapture> logs_;
  std::thread task_;
};

TEST_F(SendVarsTaskTest, SendsThenEndsWhenTheQueueClosesAndLeavesTheTicker) {
  Start();
  vars_.Send({{"a", "1"}, {"b", "2"}});
  ASSERT_TRUE(Step());
  // The first four base ticks deliver nothing to the loop, so the five together give a single
  // step.
  for (int i = 0; i < 5; ++i) ticker_->Tick(polytick::TimePoint{});
  ASSERT_TRUE(Step());  // the 5th tick: sent
  EXPECT_EQ(reporter_.Count(), 1u);
  vars_.Close();
  // With nothing pending, the closed queue alone ends the loop. Joining first makes sure the
  // sender's destructor has run before its traces are checked.
  task_.join();
  EXPECT_FALSE(ticker_->IsSubscribed("SendVarsToAPI"));
  EXPECT_EQ(checkin::internal::StoredStatus("SendVarsToAPI"), "ExitedOK");
}

TEST_F(SendVarsTaskTest, StoppedTickerEndsTheTaskWithTheBatchUnsent) {
  Start();
  vars_.Send({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  // The map must be merged before the ticker stops; otherwise the loop could see the end of the
  // ticks first and have nothing to warn about.
  ASSERT_TRUE(Step());
  ticker_->Stop();
  task_.join();
  EXPECT_EQ(logs_->Messages("WARN"),
            std::vector<std::string>{"exiting SendVarsToAPI with 3 unsent variables"});
  EXPECT_EQ(reporter_.Count(), 0u);
  EXPECT_TRUE(ticker_->FinishCh().Fired());  // it unsubscribed
  EXPECT_EQ(checkin::internal::StoredStatus("SendVarsToAPI"), "ExitedOK");
}

}  // namespace
}  // namespace om::sendstuff
