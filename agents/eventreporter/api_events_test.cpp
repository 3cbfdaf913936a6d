/*
 * Sends events through sendEventToAPI and ApiEventClient into a real API client with a fake
 * transport, checking both the result for the caller and the HTTP request.
 */
#include "agents/eventreporter/api_events.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api-client/fake_transport.h"

namespace om::eventreporter {
namespace {

TEST(ApiEventClientTest, CreatesTheEventThroughTheEventResource) {
  api::SetBaseURL("http://svc.test/api");
  auto client = api::Client::NewClient("tok");
  api::FakeTransport fake;
  client->SetTransport(fake.Func());
  ApiEventClient events(client->Events);

  api::Event e;
  e.UUID = "u1";
  e.Type = "Host Registration";
  EXPECT_TRUE(sendEventToAPI(events, e));
  // The first call got the fake's default answer; this one makes the next call fail, which must
  // come back as false.
  fake.Reply(500);
  EXPECT_FALSE(sendEventToAPI(events, e));

  const auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request.method, "POST");
  EXPECT_EQ(calls[0].request.url, "http://svc.test/api/v2/events");
  // Parsed rather than compared as text, so the check depends on this one field alone.
  EXPECT_EQ(nlohmann::json::parse(calls[0].BodyText())["uuid"], "u1");
  api::SetBaseURL(api::kDefaultBaseURL);
}

}  // namespace
}  // namespace om::eventreporter
