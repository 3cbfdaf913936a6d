/*
 * Drives the check-in through an API client whose transport is a fake, so requests can be examined
 * as URLs and JSON bodies without a network. The fixture points the client at a test address,
 * captures the log and clears the check-in's shared records around every test. The tests call the
 * public functions, then compare the recorded requests and log lines.
 */
#include "agents/checkin/api_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api-client/fake_transport.h"
#include "log/testing/log_capture.h"

namespace om::checkin {
namespace {

using log::testing::LogCapture;

class ApiServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::TEST_Reset();
    logs_ = LogCapture::Install();
    api::SetBaseURL("http://svc.test/api");
    client_ = api::Client::NewClient("tok");
    client_->SetTransport(fake_.Func());
  }
  void TearDown() override {
    api::SetBaseURL(api::kDefaultBaseURL);
    LogCapture::Uninstall();
    // Drops the stored adapter, and with it the registry's hold on the client, while `fake_` still
    // exists.
    internal::TEST_Reset();
  }

  api::FakeTransport fake_;
  std::shared_ptr<api::Client> client_;
  std::shared_ptr<LogCapture> logs_;
};

TEST_F(ApiServiceTest, CheckInAndEventsGoThroughTheClient) {
  // Qualified because the GoogleTest base class has a private member named Setup that an
  // unqualified call would find first.
  checkin::Setup("om-docdb-control", "1.9.155", "1.9.155 0123abc", client_);
  Send(42);
  SendStartupEvent(*client_, 42, "om-docdb-control", "1.9.155");
  SendShutdownEvent(*client_, 42, "stopped");

  const auto calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].request.method, "POST");
  EXPECT_EQ(calls[0].request.url,
            "http://svc.test/api/v2/hosts/42/agents/om-docdb-control/checkin");
  const auto body = nlohmann::json::parse(calls[0].BodyText());
  EXPECT_EQ(body["sha"], "0123abc");
  EXPECT_EQ(body["version"], "1.9.155");
  EXPECT_TRUE(body["tasks"].is_array());  // not null without tasks
  EXPECT_TRUE(body["tasks"].empty());

  EXPECT_EQ(calls[1].request.url, "http://svc.test/api/v2/events");
  const auto event = nlohmann::json::parse(calls[1].BodyText());
  EXPECT_EQ(event["type"], "Agent Startup");
  // AgentEvent sets no group; the client fills it in.
  EXPECT_EQ(event["group"], "system");
  EXPECT_EQ(nlohmann::json::parse(calls[2].BodyText())["type"], "Agent Shutdown");
  EXPECT_EQ(logs_->Messages("INFO"),
            (std::vector<std::string>{"checkin OK", "sent agent startup event to API",
                                      "sending shutdown event"}));
}

TEST_F(ApiServiceTest, RefusedCheckInIsLoggedWithItsStatus) {
  fake_.Reply(503);
  checkin::Setup("om-docdb-control", "1", "", client_);
  Send(42);
  // The client turns replies outside 2xx into errors.
  ASSERT_EQ(logs_->Messages("WARN").size(), 1u);
  // rfind with position 0 can match at the start alone, so this fixes the prefix and leaves the
  // client's error text open.
  EXPECT_EQ(logs_->Messages("WARN")[0].rfind("checkin failed: ", 0), 0u);
}

}  // namespace
}  // namespace om::checkin
