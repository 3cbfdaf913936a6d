#include "agents/eventreporter/reporter.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "log/testing/log_capture.h"

namespace om::eventreporter {
namespace {

using log::testing::LogCapture;

api::Event MakeEvent(std::string uuid, uint32_t start, std::string type) {
  api::Event e;
  e.UUID = std::move(uuid);
  e.Start = start;
  e.Type = std::move(type);
  return e;
}

// The service as the tests need it: "refused" is answered 400, an event named in `failures`
// fails (no reply) that many times first, and everything fails while `down`. Every call is handed
// to the test through `calls`.
class FakeEvents : public EventClient {
 public:
  om::Result<std::optional<api::ApiResponse>> Create(api::Event& event) override {
    calls.Send(event.UUID);
    api::ApiResponse r;
    if (event.UUID == "refused") {
      r.http.status_code = 400;
      return {r, Error::New("HTTP Status Code: 400 Bad Request")};
    }
    if (down || failures[event.UUID]-- > 0) return {std::nullopt, Error::New("connection reset")};
    r.http.status_code = 200;
    return {r, {}};
  }
  chan::Queue<std::string> calls{100};
  std::map<std::string, int> failures;
  bool down = false;
};

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override { logs_ = LogCapture::Install(); }
  void TearDown() override { LogCapture::Uninstall(); }
  std::shared_ptr<LogCapture> logs_;
};

TEST_F(ReporterTest, SendsEachEventInOrderAndRunsUntilTheTicksEnd) {
  FakeEvents client;
  chan::Queue<api::Event> events(40);
  polytick::TickQueue ticks(1);
  std::thread task([&] { ReportEvents(client, events, ticks); });

  events.Send(MakeEvent("a1", 1000, "DocumentDB cluster status changed"));
  events.Send(MakeEvent("refused", 1001, "Host Registration"));
  events.Send(MakeEvent("c3", 1002, "Host Registration"));
  for (const char* want : {"a1", "refused", "c3"}) EXPECT_EQ(client.calls.Recv(), want);

  // With the event queue closed the task keeps taking ticks: each blocking send below needs the
  // previous tick taken.
  events.Close();
  for (int i = 0; i < 3; ++i) ticks.Send(polytick::TimePoint{});
  ticks.Close();
  task.join();

  EXPECT_EQ(client.calls.Len(), 0u);  // what the service refused is not sent again
  EXPECT_EQ(logs_->Messages("INFO"),
            (std::vector<std::string>{"created event a1/1000 (DocumentDB cluster status changed)",
                                      "created event c3/1002 (Host Registration)"}));
  EXPECT_EQ(
      logs_->Messages("WARN"),
      std::vector<std::string>{"error sending event to API: HTTP Status Code: 400 Bad Request"});
}

// A lost request must not lose the event: it is sent again on a later tick, after a pause that
// doubles with each failure, and the events behind it keep their order.
TEST_F(ReporterTest, FailedEventIsSentAgainOnLaterTicksAheadOfNewerOnes) {
  FakeEvents client;
  client.failures["flaky"] = 2;
  chan::Queue<api::Event> events(40);
  polytick::TickQueue ticks(1);
  std::thread task([&] { ReportEvents(client, events, ticks); });

  events.Send(MakeEvent("flaky", 1000, "DocumentDB cluster status changed"));
  EXPECT_EQ(client.calls.Recv(), "flaky");
  events.Send(MakeEvent("later", 1001, "DocumentDB cluster status changed"));
  while (events.Len() > 0) std::this_thread::yield();
  ticks.Send(polytick::TimePoint{});  // the first pause is one tick
  EXPECT_EQ(client.calls.Recv(), "flaky");
  ticks.Send(polytick::TimePoint{});  // then two
  ticks.Send(polytick::TimePoint{});
  EXPECT_EQ(client.calls.Recv(), "flaky");
  EXPECT_EQ(client.calls.Recv(), "later");
  ticks.Send(polytick::TimePoint{});
  ticks.Close();
  task.join();

  EXPECT_EQ(client.calls.Len(), 0u);
  EXPECT_EQ(
      logs_->Messages("INFO"),
      (std::vector<std::string>{"created event flaky/1000 (DocumentDB cluster status changed)",
                                "created event later/1001 (DocumentDB cluster status changed)"}));
  EXPECT_EQ(logs_->Messages("WARN"),
            std::vector<std::string>{"error sending event to API: connection reset"});
}

TEST_F(ReporterTest, AtMostFortyEventsWaitAndTheEndCountsThem) {
  FakeEvents client;
  client.down = true;
  chan::Queue<api::Event> events(50);
  for (int i = 0; i < 41; ++i) events.Send(MakeEvent("e" + std::to_string(i), 1, "t"));
  events.Close();
  polytick::TickQueue ticks(1);
  std::thread task([&] { ReportEvents(client, events, ticks); });
  EXPECT_EQ(client.calls.Recv(), "e0");  // later ones wait behind it without a call
  while (events.Len() > 0) std::this_thread::yield();
  ticks.Send(polytick::TimePoint{});
  EXPECT_EQ(client.calls.Recv(), "e1");  // e0 gave way to e40
  ticks.Close();
  task.join();
  EXPECT_EQ(client.calls.Recv(), "e1");  // the last attempt at the end
  EXPECT_EQ(client.calls.Len(), 0u);
  EXPECT_EQ(logs_->Messages("WARN"),
            (std::vector<std::string>{"error sending event to API: connection reset",
                                      "40 events wait for the service: event e0 (t) dropped",
                                      "exiting SendEvents with 40 unsent events"}));
}

// The agent stopping right after a failure (the monitor ends on a failed read) still delivers
// what waits when the service answers again.
TEST_F(ReporterTest, WaitingEventsGoOutWhenTheTicksEnd) {
  FakeEvents client;
  client.failures["status"] = 1;
  chan::Queue<api::Event> events(40);
  events.Send(MakeEvent("status", 1000, "DocumentDB cluster status changed"));
  polytick::TickQueue ticks(1);
  std::thread task([&] { ReportEvents(client, events, ticks); });
  EXPECT_EQ(client.calls.Recv(), "status");
  while (events.Len() > 0) std::this_thread::yield();
  ticks.Close();
  task.join();
  EXPECT_EQ(client.calls.Recv(), "status");
  EXPECT_EQ(
      logs_->Messages("INFO"),
      std::vector<std::string>{"created event status/1000 (DocumentDB cluster status changed)"});
}

TEST_F(ReporterTest, EndedTickStreamEndsTheTaskWithEventsStillQueued) {
  FakeEvents client;
  chan::Queue<api::Event> events(40);
  for (int i = 0; i < 5; ++i) events.Send(MakeEvent("e" + std::to_string(i), 1, "t"));
  polytick::TickQueue ticks(1);
  ticks.Close();
  ReportEvents(client, events, ticks);
  EXPECT_GE(events.Len(), 1u);  // those are not sent
}

}  // namespace
}  // namespace om::eventreporter
