#include "agents/eventreporter/reporter.h"

#include <gtest/gtest.h>

#include <thread>

#include "agents/checkin/testing.h"

namespace om::eventreporter {
namespace {

using checkin::testing::LogCapture;

api::Event MakeEvent(std::string uuid, uint32_t start, std::string type) {
  api::Event e;
  e.UUID = std::move(uuid);
  e.Start = start;
  e.Type = std::move(type);
  return e;
}

// Fails the events whose UUID is "bad"; every call is handed to the test through `calls`.
class FakeEvents : public EventClient {
 public:
  om::Result<std::optional<api::ApiResponse>> Create(api::Event& event) override {
    calls.Send(event.UUID);
    if (event.UUID == "bad") return {std::nullopt, Error::New("500 Internal Server Error")};
    api::ApiResponse r;
    r.http.status_code = 200;
    return {r, {}};
  }
  chan::Queue<std::string> calls{100};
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
  events.Send(MakeEvent("bad", 1001, "Host Registration"));
  events.Send(MakeEvent("c3", 1002, "Host Registration"));
  for (const char* want : {"a1", "bad", "c3"}) EXPECT_EQ(client.calls.Recv(), want);

  // With the event queue closed the task keeps taking ticks: each blocking send below needs the
  // previous tick taken.
  events.Close();
  for (int i = 0; i < 3; ++i) ticks.Send(polytick::TimePoint{});
  ticks.Close();
  task.join();

  EXPECT_EQ(client.calls.Len(), 0u);  // no retry
  EXPECT_EQ(logs_->Messages("INFO"),
            (std::vector<std::string>{"created event a1/1000 (DocumentDB cluster status changed)",
                                      "created event c3/1002 (Host Registration)"}));
  EXPECT_EQ(logs_->Messages("WARN"),
            std::vector<std::string>{"error sending event to API: 500 Internal Server Error"});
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
