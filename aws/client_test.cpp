/*
 * Exercises ApiClient against a scripted transport: each test queues replies or failures in order,
 * makes calls, then inspects the requests sent, the error text or the recorded sleeps. Harness
 * fixes the credentials and the jitter so that delays are exact. The tests of expired and missing
 * credentials build their own ClientOptions, because they need control of the credential source.
 * No retry policy is set anywhere, so the clients run in standard mode with three attempts.
 */
#include "aws/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aws/testing/fakes.h"

namespace om::aws {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The retry test checks that this key doesn't appear in error texts.
constexpr char kSecret[] = "SECRETSECRETSECRET";

// A client on the fake transport with fixed credentials, recording its sleeps.
struct Harness {
  // Declared before the client and so destroyed after it, because the client holds a transport
  // function obtained from here.
  testing::FakeTransport fake;
  std::vector<Duration> sleeps;
  std::unique_ptr<ApiClient> client;
  explicit Harness(std::string signing_name = "rds") {
    std::vector<std::unique_ptr<CredentialSource>> sources;
    sources.push_back(NewEnvSource(
        testing::MapEnv({{"AWS_ACCESS_KEY_ID", "AKIDTEST"}, {"AWS_SECRET_ACCESS_KEY", kSecret}})));
    ClientOptions o;
    o.signing_name = signing_name;
    o.region = "us-east-1";
    o.endpoint = "https://" + signing_name + ".us-east-1.amazonaws.com";
    o.credentials = std::make_shared<CredentialsProvider>(std::move(sources), nullptr);
    o.transport = fake.AsTransport();
    // Captures this, so a Harness must stay where it was constructed; after a move the hook would
    // still write to the old object's vector.
    o.sleep = [this](Duration d) { sleeps.push_back(d); };
    o.jitter = [] { return 0.5; };
    client = std::make_unique<ApiClient>(std::move(o));
  }
};

std::string XmlError(const std::string& code, const std::string& message) {
  return "<ErrorResponse xmlns=\"http://rds.amazonaws.com/doc/2014-10-31/\"><Error><Type>Sender"
         "</Type><Code>" +
         code + "</Code><Message>" + message +
         "</Message></Error><RequestId>r-1</RequestId></ErrorResponse>";
}

TEST(ApiClientTest, QueryRequestIsSignedFormPost) {
  Harness h;
  h.fake.Reply(200, "<ok/>");
  // The colons and the space exercise the escaping: a space must become %20, not the plus sign of
  // ordinary HTML forms.
  auto r = h.client->CallQuery("DescribeDBClusters", "2014-10-31",
                               {{"DBClusterIdentifier", "arn:aws:rds:us-east-1:1:cluster:a b"}});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value, "<ok/>");
  ASSERT_EQ(h.fake.requests.size(), 1u);
  const xnet::Request& req = h.fake.requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://rds.us-east-1.amazonaws.com/");
  EXPECT_EQ(req.body,
            "Action=DescribeDBClusters&Version=2014-10-31&DBClusterIdentifier="
            "arn%3Aaws%3Ards%3Aus-east-1%3A1%3Acluster%3Aa%20b");
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  // The client runs on the system clock here, so the expected credential scope takes its date from
  // the first eight characters of the request's own X-Amz-Date.
  EXPECT_THAT(
      req.headers.Get("Authorization"),
      HasSubstr("Credential=AKIDTEST/" + req.headers.Get("X-Amz-Date").substr(0, 8) +
                "/us-east-1/rds/aws4_request, SignedHeaders=content-type;host;x-amz-date,"));
}

TEST(ApiClientTest, JsonRequestCarriesTarget) {
  Harness h("ssm");
  h.fake.Reply(200, "{}");
  ASSERT_FALSE(h.client->CallJson("AmazonSSM", "GetParametersByPath", "{\"Path\":\"/\"}").err);
  const xnet::Request& req = h.fake.requests.at(0);
  EXPECT_EQ(req.headers.Get("X-Amz-Target"), "AmazonSSM.GetParametersByPath");
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/x-amz-json-1.1");
  // The target has to be among the signed headers, so that the signature covers the operation as
  // well as the body.
  EXPECT_THAT(req.headers.Get("Authorization"),
              HasSubstr("SignedHeaders=content-type;host;x-amz-date;x-amz-target,"));
}

// What is retried and how errors read: each row is the replies in order, the attempts expected
// and the error (empty for success).
TEST(ApiClientTest, RetriesOnlyThrottlingTransientAndServerErrors) {
  struct Reply {
    int status;  // 0: transport error
    std::string body;
  };
  struct Row {
    std::string name;
    bool json;
    std::vector<Reply> replies;
    size_t attempts;
    std::string error;
  };
  // The rows cover both error parsers, and failures that are final as well as ones that are
  // retried. The last row queues a 200 after three time-outs, which the limit of three attempts
  // leaves unused. In the JSON rows the reported code is the part of __type after the '#'.
  const std::vector<Row> rows = {
      {"server_error_then_success", false, {{503, "Service Unavailable"}, {200, "<ok/>"}}, 2, ""},
      {"connection_error_then_success",
       false,
       {{0, "dial tcp: connection refused"}, {200, "<ok/>"}},
       2,
       ""},
      {"throttled_every_time",
       false,
       {{400, XmlError("Throttling", "Rate exceeded")},
        {400, XmlError("Throttling", "Rate exceeded")},
        {400, XmlError("Throttling", "Rate exceeded")}},
       3,
       "Op: api error Throttling: Rate exceeded (after 3 attempts)"},
      {"request_limit_exceeded",
       false,
       {{400, XmlError("RequestLimitExceeded", "slow down")}, {200, "<ok/>"}},
       2,
       ""},
      {"not_found_is_final",
       false,
       {{404, XmlError("DBClusterNotFoundFault", "DBCluster arn:aws:rds:x not found")}},
       1,
       "Op: api error DBClusterNotFoundFault: DBCluster arn:aws:rds:x not found"},
      {"bad_signature_is_final",
       false,
       {{403, XmlError("SignatureDoesNotMatch",
                       "The request signature we calculated does not "
                       "match")}},
       1,
       "Op: api error SignatureDoesNotMatch: The request signature we calculated does not match"},
      {"unreadable_error_body", false, {{403, "<html>Forbidden</html>"}}, 1, "Op: http status 403"},
      {"json_throttling",
       true,
       {{400, R"({"__type":"com.amazon.coral.availability#ThrottlingException","message":"Rate"})"},
        {200, "{}"}},
       2,
       ""},
      {"json_error_code",
       true,
       {{400, R"({"__type":"com.amazonaws.ssm#AccessDeniedException","Message":"no access"})"}},
       1,
       "Op: api error AccessDeniedException: no access"},
      {"transport_error_every_time",
       true,
       {{0, "i/o timeout"}, {0, "i/o timeout"}, {0, "i/o timeout"}, {200, "{}"}},
       3,
       "Op: i/o timeout (after 3 attempts)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new client for each row, since the retry quota lives in the client and would otherwise
    // carry over.
    Harness h;
    for (const auto& r : row.replies) {
      if (r.status == 0) {
        h.fake.Fail(r.body);
      } else {
        h.fake.Reply(r.status, r.body);
      }
    }
    auto res = row.json ? h.client->CallJson("T", "Op", "{}") : h.client->CallQuery("Op", "v", {});
    EXPECT_EQ(h.fake.requests.size(), row.attempts);
    // One sleep lies between two attempts, and none follows the last.
    EXPECT_EQ(h.sleeps.size(), row.attempts - 1);
    EXPECT_EQ(res.err.message(), row.error);
    EXPECT_THAT(res.err.message(), Not(HasSubstr(kSecret)));
    // Every attempt is signed afresh.
    for (const auto& req : h.fake.requests) EXPECT_NE(req.headers.Get("Authorization"), "");
  }
}

TEST(ApiClientTest, BackoffIsCappedExponentialWithFullJitter) {
  RetryPolicy p;  // 100 ms base, 20 s cap
  struct Row {
    int attempt;
    double jitter;
    Duration want;
  };
  // Attempt 3 has a ceiling of 400 ms, halved to 200 ms. Attempt 9 would reach 25.6 s and is cut
  // to 20 s, and attempt 60 shows that doubling ends at the cap instead of overflowing.
  for (const Row& r : std::vector<Row>{{1, 1.0, 100ms},
                                       {2, 1.0, 200ms},
                                       {3, 0.5, 200ms},
                                       {1, 0.0, 0ms},
                                       {9, 1.0, 20s},
                                       {60, 1.0, 20s}}) {
    EXPECT_EQ(BackoffDelay(p, r.attempt, r.jitter), r.want) << r.attempt << " " << r.jitter;
  }
  // Through the client, three 500 replies give two delays: half of 100 ms, then half of 200 ms.
  Harness h;
  h.fake.Reply(500, "");
  h.fake.Reply(500, "");
  h.fake.Reply(500, "");
  ASSERT_TRUE(h.client->CallQuery("Op", "v", {}).err);
  EXPECT_EQ(h.sleeps, (std::vector<Duration>{50ms, 100ms}));  // jitter 0.5
}

// A source that counts how often it is asked.
class CountingSource : public CredentialSource {
 public:
  std::string Name() const override { return "counting"; }
  Result<Lookup> Retrieve() override {
    ++calls;
    // The credentials are the same on each call, so the counter alone tells a new fetch from a
    // cached result.
    return {Lookup{Credentials{"AKID", "s", "t", std::nullopt, ""}, ""}, {}};
  }
  int calls = 0;
};

// Follows the cached credentials over three calls on one client. Sleep and jitter are left unset,
// so the retries really wait, for up to 100 ms and then up to 200 ms.
TEST(ApiClientTest, ExpiredTokenIsRetriedWithCredentialsFetchedAgain) {
  testing::FakeTransport fake;
  auto source = std::make_unique<CountingSource>();
  // Ownership of the source passes to the provider; this pointer stays valid because the client
  // keeps the provider until the test ends.
  CountingSource* counting = source.get();
  std::vector<std::unique_ptr<CredentialSource>> sources;
  sources.push_back(std::move(source));
  ClientOptions o;
  o.signing_name = "ssm";
  o.region = "us-east-1";
  o.endpoint = "https://ssm.us-east-1.amazonaws.com";
  o.credentials = std::make_shared<CredentialsProvider>(std::move(sources), nullptr);
  o.transport = fake.AsTransport();
  ApiClient client(std::move(o));
  fake.Reply(200, "{}");
  fake.Reply(400, R"({"__type":"ExpiredTokenException","message":"expired"})");
  fake.Reply(200, "{}");
  EXPECT_FALSE(client.CallJson("T", "Op", "{}").err);
  EXPECT_EQ(counting->calls, 1);
  // The refused call succeeds on its next attempt, signed with credentials fetched anew.
  EXPECT_FALSE(client.CallJson("T", "Op", "{}").err);
  EXPECT_EQ(counting->calls, 2);
  ASSERT_EQ(fake.requests.size(), 3u);
  // Credentials that stay expired end the call after its attempts.
  for (int i = 0; i < 3; ++i)
    fake.Reply(400, R"({"__type":"ExpiredTokenException","message":"old"})");
  // The first attempt uses the credentials left by the previous call, so the count goes from 2 to
  // 3 on the second attempt and to 4 on the third. The last refusal drops them too, but no attempt
  // follows to fetch more.
  EXPECT_EQ(client.CallJson("T", "Op", "{}").err.message(),
            "Op: api error ExpiredTokenException: old (after 3 attempts)");
  EXPECT_EQ(counting->calls, 4);  // once for each attempt after the first
}

// Send asks for credentials before it calls the transport, so this failure leaves no request
// behind. It returns during the first attempt, so the text carries no attempt count.
TEST(ApiClientTest, MissingCredentialsSendNothing) {
  testing::FakeTransport fake;
  std::vector<std::unique_ptr<CredentialSource>> sources;
  sources.push_back(NewEnvSource(testing::MapEnv({})));
  ClientOptions o;
  o.signing_name = "rds";
  o.region = "us-east-1";
  o.endpoint = "https://rds.us-east-1.amazonaws.com";
  o.credentials = std::make_shared<CredentialsProvider>(std::move(sources), nullptr);
  o.transport = fake.AsTransport();
  ApiClient client(std::move(o));
  auto r = client.CallQuery("DescribeDBClusters", "2014-10-31", {});
  EXPECT_EQ(
      r.err.message(),
      "DescribeDBClusters: no AWS credentials found (environment: AWS_ACCESS_KEY_ID not set)");
  EXPECT_TRUE(fake.requests.empty());
}

}  // namespace
}  // namespace om::aws
