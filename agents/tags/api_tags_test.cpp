/*
 * Checks that a tag change handed to ApiTagsModifier goes out as a single PUT to the host's tags
 * path, using a fake transport that records requests.
 */
#include "agents/tags/api_tags.h"

#include <gtest/gtest.h>

#include "api-client/fake_transport.h"

namespace om::tags {
namespace {

TEST(ApiTagsModifierTest, PutsTheTagsOnTheHost) {
  api::SetBaseURL("http://svc.test/api");
  auto client = api::Client::NewClient("tok");
  api::FakeTransport fake;
  client->SetTransport(fake.Func());
  ApiTagsModifier modifier(client);

  api::TagsPayload payload;
  payload.Additions = std::vector<api::Tag>{{"env", "prod"}};
  payload.Removals = std::vector<std::string>{"*"};
  EXPECT_FALSE(modifier.ModifyTags(42, payload).err);
  const auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request.method, "PUT");
  EXPECT_EQ(calls[0].request.url, "http://svc.test/api/v2/hosts/42/tags");
  EXPECT_EQ(calls[0].BodyText(),
            R"({"additions":[{"key":"env","value":"prod"}],"removals":["*"]})");
  // The base URL is process-wide, so the default is put back for tests that run later.
  api::SetBaseURL(api::kDefaultBaseURL);
}

}  // namespace
}  // namespace om::tags
