// What NewServiceClient takes from the settings: the User-Agent (with a signature botocore
// agrees with), the signing region of the endpoint, the retry mode and the CA bundle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "aws/client.h"
#include "aws/testing/fakes.h"
#include "aws/testing/peers.h"

namespace om::aws {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds clients through NewServiceClient on a fake transport and checks the requests they send.
// ClientCase supplies the surroundings: a map of variables, a fixed clock, a sleep that returns at
// once and zero jitter, so that signatures and retries come out the same on each run. A test
// queues replies on the fake, makes a call and then reads back the recorded requests. The last
// test needs no client and calls XnetTransportTrusting directly.
const TimePoint kWhen = TimePoint() + std::chrono::seconds(1705314600);  // 2024-01-15 10:30 UTC

// The transport_trusting callback captures this object, so a case is declared before the clients
// built from it and must stay in place while they live.
struct ClientCase {
  testing::FakeTransport fake;
  std::vector<std::string> bundles_trusted;  // the PEM texts handed to transport_trusting
  // The map is a copy, and emplace leaves a key that is already there, so a test's own variables
  // win over these defaults. HOME and AWS_CONFIG_FILE name missing paths to keep the shared files
  // of the machine running the test out of the result.
  AwsEnvironment environment(std::map<std::string, std::string> env) {
    env.emplace("HOME", ::testing::TempDir() + "/no-such-home");
    env.emplace("AWS_CONFIG_FILE", ::testing::TempDir() + "/no-such-config");
    env.emplace("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
    env.emplace("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
    AwsEnvironment e{testing::MapEnv(env),
                     fake.AsTransport(),
                     [] { return kWhen; },
                     [](Duration) {},
                     [] { return 0.0; },
                     [this](std::string pem) -> Result<Transport> {
                       // The text is recorded and accepted unparsed, which is why a bundle holding
                       // just "PEM TEXT" will do. Returning the same fake keeps the later requests
                       // in fake.requests.
                       bundles_trusted.push_back(pem);
                       return {fake.AsTransport(), {}};
                     },
                     "om-docdb-control/1.9.155"};
    return e;
  }
};

// No retry mode is set, so the default "standard" must show up in the User-Agent. The app id
// "fleet 7" must arrive as "fleet-7", since a space separates the entries of that header.
TEST(ServiceClientTest, UserAgentNamesTheAgentAndLeavesTheSignatureAsBotocoreMakesIt) {
  ClientCase c;
  auto client = NewServiceClient(
      c.environment({{"AWS_REGION", "eu-west-1"}, {"AWS_SDK_UA_APP_ID", "fleet 7"}}), kSsmService,
      "");
  ASSERT_FALSE(client.err) << client.err.message();
  c.fake.Reply(200, "{}");
  ASSERT_FALSE(client.value->CallJson("AmazonSSM", "GetParametersByPath", "{}").err);
  ASSERT_EQ(c.fake.requests.size(), 1u);
  const xnet::Request& sent = c.fake.requests[0];
  const std::string ua = sent.headers.Get("User-Agent");
  EXPECT_THAT(ua, StartsWith("om-docdb-control/1.9.155 ua/2.1 os/"));
  EXPECT_THAT(ua, HasSubstr(" lang/cpp md/arch#"));
  EXPECT_THAT(ua, HasSubstr(" cfg/retry-mode#standard app/fleet-7"));

  // botocore signs the same request, User-Agent and all, to the same Authorization.
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [k, v] : sent.headers.Fields()) {
    // Authorization is the result being compared, and the date reaches the reference through
    // "time" instead.
    if (k != "Authorization" && k != "X-Amz-Date") headers.push_back({k, v});
  }
  // The time is kWhen in the form the signature uses, and the region and keys repeat what the
  // client's environment holds. Changing one side alone makes the two signatures differ.
  nlohmann::json input =
      nlohmann::json::array({{{"method", sent.method},
                              {"url", sent.url},
                              {"headers", headers},
                              {"body", sent.body},
                              {"time", "20240115T103000Z"},
                              {"region", "eu-west-1"},
                              {"service", "ssm"},
                              {"access_key", "AKIDEXAMPLE"},
                              {"secret_key", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
                              {"token", ""}}});
  auto reference = testing::BotocoreSign(input.dump());
  ASSERT_FALSE(reference.err) << reference.err.message() << "\n" << reference.value;
  auto want = nlohmann::json::parse(reference.value);
  EXPECT_EQ(sent.headers.Get("Authorization"), want[0]["authorization"].get<std::string>());
}

// Each row's service answers only 503, so the number of recorded requests is the number of
// attempts the settings allow.
TEST(ServiceClientTest, EndpointSigningRegionRetriesAndBundleComeFromTheSettings) {
  const std::string bundle = ::testing::TempDir() + "/aws-bundle.pem";
  std::ofstream(bundle, std::ios::binary) << "PEM TEXT";
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    const ServiceId* service;
    std::string url;
    std::string scope;  // of the Authorization header's credential
    size_t attempts;    // against a service that always fails
    // Empty when transport_trusting must not be called at all.
    std::vector<std::string> bundles;
  };
  // The attempts follow AwsSettings::Attempts: 3 in the default mode, 5 in legacy mode, and 2
  // where AWS_MAX_ATTEMPTS says so. The STS row expects us-east-1 in its scope although the loop
  // sets the region to us-west-2.
  const std::vector<Row> rows = {
      {"defaults",
       {},
       &kDocdbService,
       "https://rds.us-west-2.amazonaws.com/",
       "/us-west-2/rds/aws4_request",
       3,
       {}},
      {"FIPS and legacy retries",
       {{"AWS_USE_FIPS_ENDPOINT", "true"}, {"AWS_RETRY_MODE", "legacy"}},
       &kDocdbService,
       "https://rds-fips.us-west-2.amazonaws.com/",
       "/us-west-2/rds/aws4_request",
       5,
       {}},
      {"legacy STS signs for us-east-1",
       {{"AWS_STS_REGIONAL_ENDPOINTS", "legacy"}, {"AWS_MAX_ATTEMPTS", "2"}},
       &kStsService,
       "https://sts.amazonaws.com/",
       "/us-east-1/sts/aws4_request",
       2,
       {}},
      {"the CA bundle",
       {{"AWS_CA_BUNDLE", bundle}},
       &kSsmService,
       "https://ssm.us-west-2.amazonaws.com/",
       "/us-west-2/ssm/aws4_request",
       3,
       {"PEM TEXT"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new case for each row starts the request count and the bundle list from nothing.
    ClientCase c;
    auto env = row.env;
    env.emplace("AWS_REGION", "us-west-2");
    auto client = NewServiceClient(c.environment(env), *row.service, "");
    ASSERT_FALSE(client.err) << client.err.message();
    // One reply more than the largest row needs (5), so that an attempt too many is answered and
    // shows up in the count.
    for (int i = 0; i < 6; ++i) c.fake.Reply(503, "");
    EXPECT_TRUE(client.value->CallQuery("Op", "v", {}).err);
    ASSERT_EQ(c.fake.requests.size(), row.attempts);
    EXPECT_EQ(c.fake.requests[0].url, row.url);
    EXPECT_THAT(c.fake.requests[0].headers.Get("Authorization"), HasSubstr(row.scope));
    EXPECT_EQ(c.bundles_trusted, row.bundles);
  }

  // Both clients are refused while being built, so no reply is queued. The second error starts
  // with the variable's name because Lookup records where a value came from.
  ClientCase c;
  auto missing = NewServiceClient(
      c.environment({{"AWS_REGION", "us-west-2"}, {"AWS_CA_BUNDLE", bundle + ".gone"}}),
      kSsmService, "");
  EXPECT_EQ(missing.err.message(), "cannot read the AWS CA bundle " + bundle + ".gone");
  auto refused = NewServiceClient(
      c.environment({{"AWS_REGION", "us-west-2"}, {"AWS_RETRY_MODE", "fast"}}), kSsmService, "");
  EXPECT_THAT(refused.err.message(), StartsWith("AWS_RETRY_MODE: invalid retry mode"));
}

// The callback in ClientCase takes any text, so this failure can only be seen by calling the
// function itself.
TEST(ServiceClientTest, ABundleWithoutCertificatesFailsTheClient) {
  auto trusting = XnetTransportTrusting("not a certificate");
  EXPECT_EQ(trusting.err.message(), "no certificate in the PEM text");
}

}  // namespace
}  // namespace om::aws
