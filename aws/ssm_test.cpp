/*
 * Drives the parameter-store client over a fake transport that hands out queued replies and
 * records the requests it gets. Replies are queued before the calls they answer and in the same
 * order, and the tests then look at both the returned page and the recorded request. The last test
 * goes through the factory instead, with its environment taken from a map.
 */
#include "aws/ssm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "aws/testing/fakes.h"
#include "core/jsonread/depth.h"

namespace om::aws {
namespace {

// The fake is declared before the client, so it is built first and destroyed last; the client's
// transport comes from it.
struct Harness {
  testing::FakeTransport fake;
  std::unique_ptr<config::ParameterStoreClient> ssm;
  Harness() {
    ClientOptions o;
    o.signing_name = "ssm";
    o.region = "us-east-1";
    o.endpoint = "https://ssm.us-east-1.amazonaws.com";
    o.transport = fake.AsTransport();
    // Waiting does nothing, so a retry would not slow the tests down.
    o.sleep = [](Duration) {};
    ssm = NewSsmClient(std::make_shared<ApiClient>(std::move(o)));
  }
};

TEST(SsmClientTest, OnePageWithDecryptionAndToken) {
  Harness h;
  // Three replies for the three calls below: a page with a complete, a nameless, a null and a
  // valueless entry, then a page without a next token, then an empty body.
  h.fake.Reply(200, R"({"Parameters":[
      {"Name":"/app/agent/api-token","Type":"SecureString","Value":"plain","Version":1},
      {"Type":"String","Value":"nameless"},
      null,
      {"Name":"/app/agent/log-level"}],
    "NextToken":"page-2"})");
  h.fake.Reply(200, R"({"Parameters":[]})");
  h.fake.Reply(200, "");

  auto first = h.ssm->GetParametersByPath("/app/agent/", std::nullopt);
  ASSERT_FALSE(first.err) << first.err.message();
  ASSERT_TRUE(first.value);
  const auto& params = first.value->Parameters;
  // Has to stop the test on a wrong count, since the lines below index up to 3.
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[0]->Name, "/app/agent/api-token");
  EXPECT_EQ(params[0]->Value, "plain");
  EXPECT_FALSE(params[1]->Name);
  // The null entry holds its place, which is why the log-level entry is still at index 3.
  EXPECT_FALSE(params[2]);
  EXPECT_FALSE(params[3]->Value);
  EXPECT_EQ(first.value->NextToken, "page-2");
  // Compared as parsed JSON, so the order of the keys does not matter. Equality also proves that
  // the first request has no NextToken key.
  EXPECT_EQ(nlohmann::json::parse(h.fake.requests[0].body),
            nlohmann::json({{"Path", "/app/agent/"}, {"WithDecryption", true}}));
  EXPECT_EQ(h.fake.requests[0].headers.Get("X-Amz-Target"), "AmazonSSM.GetParametersByPath");

  auto second = h.ssm->GetParametersByPath("/app/agent/", "page-2");
  ASSERT_FALSE(second.err);
  // No next token marks the last page.
  EXPECT_FALSE(second.value->NextToken);
  EXPECT_EQ(
      nlohmann::json::parse(h.fake.requests[1].body),
      nlohmann::json({{"Path", "/app/agent/"}, {"WithDecryption", true}, {"NextToken", "page-2"}}));

  // A reply without any document is reported as missing, for the reader to name.
  auto third = h.ssm->GetParametersByPath("/", std::nullopt);
  ASSERT_FALSE(third.err);
  EXPECT_FALSE(third.value);
}

// 0x8F is a UTF-8 continuation byte with no lead byte before it. It goes out as the three bytes EF
// BF BD, and the text around it is unchanged.
TEST(SsmClientTest, PathThatIsNotUtf8IsSentWithReplacementCharacters) {
  Harness h;
  h.fake.Reply(200, "{}");
  auto page = h.ssm->GetParametersByPath("/om\x8fnone/", std::nullopt);
  ASSERT_FALSE(page.err) << page.err.message();
  EXPECT_EQ(nlohmann::json::parse(h.fake.requests.at(0).body)["Path"], "/om\xEF\xBF\xBDnone/");
}

// The first reply is an API error, whose code and message end up in the text. The second is valid
// JSON but an array, so the error has no parser detail after it.
TEST(SsmClientTest, ErrorsCarryTheAwsCode) {
  Harness h;
  h.fake.Reply(400, R"({"__type":"ValidationException","message":"bad path"})");
  h.fake.Reply(200, "[1,2]");
  EXPECT_EQ(h.ssm->GetParametersByPath("x", std::nullopt).err.message(),
            "GetParametersByPath: api error ValidationException: bad path");
  EXPECT_EQ(h.ssm->GetParametersByPath("/", std::nullopt).err.message(),
            "GetParametersByPath: malformed JSON reply");
}

// A reply nested deeper than the JSON limit is refused with the reader's error; one at the
// limit is read.
TEST(SsmClientTest, DeepNestingIsRefusedWithTheReadersError) {
  // Gives depth + 1 levels, as the outer object counts as one. Were the limit 3, reply(3) would
  // open level 4 with its third bracket, at column 60 + 3 = 63; reply(2) would end exactly at the
  // limit.
  auto reply = [](std::size_t depth) {
    return R"({"Parameters":[{"Name":"/p/log-level","Value":"6"}],"Extra":)" +
           std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  Harness h;
  h.fake.Reply(200, reply(jsonread::kMaxDepth));  // the object and the arrays: one too many
  h.fake.Reply(200, reply(jsonread::kMaxDepth - 1));
  // The object holds the arrays: the last bracket of the 60-byte prefix's "Extra" value is one
  // level too many.
  EXPECT_EQ(h.ssm->GetParametersByPath("/p/", std::nullopt).err.message(),
            "GetParametersByPath: malformed JSON reply: [json.exception.parse_error.101] parse "
            "error at line 1, column " +
                std::to_string(60 + jsonread::kMaxDepth) +
                ": syntax error while parsing value - nesting exceeds the maximum depth of " +
                std::to_string(jsonread::kMaxDepth));
  auto page = h.ssm->GetParametersByPath("/p/", std::nullopt);
  ASSERT_FALSE(page.err) << page.err.message();
  ASSERT_EQ(page.value->Parameters.size(), 1u);
  EXPECT_EQ(page.value->Parameters[0]->Value, "6");
}

TEST(SsmFactoryTest, CreationFailuresAreErrors) {
  testing::FakeTransport fake;
  auto make = [&](std::map<std::string, std::string> env) {
    // Points HOME at a missing directory, so the AWS files of whoever runs the tests are not read.
    // emplace would leave a HOME given by the case alone.
    env.emplace("HOME", ::testing::TempDir() + "/no-such-home");
    // The last pair of parentheses calls the new factory at once, so make returns the client or
    // the error of creating it.
    return NewSsmParameterStoreFactory(AwsEnvironment{testing::MapEnv(env), fake.AsTransport(),
                                                      nullptr, nullptr, nullptr, nullptr, ""})();
  };
  EXPECT_THAT(make({}).err.message(), ::testing::HasSubstr("no AWS region configured"));
  EXPECT_THAT(make({{"AWS_REGION", "us-east-1"}, {"AWS_PROFILE", "nope"}}).err.message(),
              ::testing::HasSubstr("failed to get shared config profile \"nope\""));
  auto ok = make({{"AWS_DEFAULT_REGION", "eu-west-1"},
                  {"AWS_ACCESS_KEY_ID", "AKID"},
                  {"AWS_SECRET_ACCESS_KEY", "s"}});
  ASSERT_FALSE(ok.err) << ok.err.message();
  fake.Reply(200, "{}");
  ASSERT_FALSE(ok.value->GetParametersByPath("/", std::nullopt).err);
  // The region from AWS_DEFAULT_REGION must reach both the host and the scope of the signature.
  // This being the first recorded request also shows that creating the client sent none.
  EXPECT_EQ(fake.requests.at(0).url, "https://ssm.eu-west-1.amazonaws.com/");
  EXPECT_THAT(fake.requests[0].headers.Get("Authorization"),
              ::testing::HasSubstr("/eu-west-1/ssm/aws4_request"));
}

}  // namespace
}  // namespace om::aws
