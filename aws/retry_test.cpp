// The retry modes as a client runs them: the standard mode's quota, the legacy mode's own list
// and delays, and the adaptive mode's rate limiter against botocore's.
#include "aws/retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "aws/client.h"
#include "aws/testing/fakes.h"
#include "aws/testing/peers.h"

namespace om::aws {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A client in one mode on the fake transport, with fixed credentials, a fixed jitter and a
// recorded sleep.
struct ModeHarness {
  testing::FakeTransport fake;
  std::vector<Duration> sleeps;
  TimePoint now = TimePoint() + std::chrono::hours(24 * 365 * 50);  // moved by the sleeps alone
  std::unique_ptr<ApiClient> client;
  explicit ModeHarness(RetryMode mode, int max_attempts = 0) {
    std::vector<std::unique_ptr<CredentialSource>> sources;
    sources.push_back(NewEnvSource(
        testing::MapEnv({{"AWS_ACCESS_KEY_ID", "AKIDTEST"}, {"AWS_SECRET_ACCESS_KEY", "s"}})));
    AwsSettings settings;
    settings.retry_mode = mode;
    settings.max_attempts = max_attempts;
    ClientOptions o;
    o.signing_name = "rds";
    o.region = "us-east-1";
    o.endpoint = "https://rds.us-east-1.amazonaws.com";
    o.credentials = std::make_shared<CredentialsProvider>(std::move(sources), nullptr);
    o.transport = fake.AsTransport();
    o.clock = [this] { return now; };
    o.sleep = [this](Duration d) {
      sleeps.push_back(d);
      now += std::chrono::duration_cast<TimePoint::duration>(d);
    };
    o.jitter = [] { return 0.5; };
    o.retry = RetryPolicyFor(settings);
    client = std::make_unique<ApiClient>(std::move(o));
  }
  Result<std::string> Call() { return client->CallQuery("Op", "v", {}); }
};

std::string XmlError(const std::string& code) {
  return "<ErrorResponse><Error><Code>" + code + "</Code><Message>m</Message></Error>" +
         "</ErrorResponse>";
}

TEST(RetryModesTest, EachModeRetriesItsOwnFailures) {
  struct Row {
    const char* name;
    int status;  // 0: a transport error
    std::string code;
    bool standard, legacy;
  };
  const std::vector<Row> rows = {
      {"server error", 500, "", true, true},
      {"bad gateway", 502, "", true, true},
      {"not implemented", 501, "", true, false},
      {"bandwidth limit", 509, "", true, true},
      {"too many requests", 429, "", true, true},
      {"throttling code", 400, "Throttling", true, true},
      {"provisioned throughput", 400, "ProvisionedThroughputExceededException", true, true},
      {"request limit", 400, "RequestLimitExceeded", true, false},
      {"transient code", 400, "RequestTimeout", true, false},
      {"connection refused", 0, "dial tcp: connection refused", true, true},
      {"access denied", 403, "AccessDenied", false, false},
  };
  for (const Row& row : rows) {
    for (RetryMode mode : {RetryMode::kStandard, RetryMode::kLegacy, RetryMode::kAdaptive}) {
      SCOPED_TRACE(std::string(row.name) + " in " + std::string(RetryModeName(mode)));
      ModeHarness h(mode, 2);
      for (int i = 0; i < 2; ++i) {
        if (row.status == 0) {
          h.fake.Fail(row.code);
        } else {
          h.fake.Reply(row.status, row.code.empty() ? "" : XmlError(row.code));
        }
      }
      EXPECT_TRUE(h.Call().err);
      const bool retried = mode == RetryMode::kLegacy ? row.legacy : row.standard;
      EXPECT_EQ(h.fake.requests.size(), retried ? 2u : 1u);
    }
  }
}

TEST(RetryModesTest, LegacyModeTriesFiveTimesFromOneSecondWithoutQuota) {
  ModeHarness h(RetryMode::kLegacy);
  for (int i = 0; i < 5; ++i) h.fake.Reply(503, "");
  auto r = h.Call();
  EXPECT_EQ(r.err.message(), "Op: http status 503 (after 5 attempts)");
  // jitter 0.5 × 1 s × 2^(attempt-1)
  EXPECT_EQ(h.sleeps, (std::vector<Duration>{500ms, 1s, 2s, 4s}));

  // No quota: a long run of failures is retried as the first was.
  ModeHarness many(RetryMode::kLegacy, 2);
  for (int i = 0; i < 400; ++i) many.fake.Reply(500, "");
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(many.Call().err);
  EXPECT_EQ(many.fake.requests.size(), 400u);
}

TEST(RetryModesTest, StandardModeStopsRetryingWhenTheQuotaIsSpentAndSuccessRefillsIt) {
  ModeHarness h(RetryMode::kStandard);
  // Each failing call retries twice at 5 units a retry: the 500 units last 50 calls.
  for (int i = 0; i < 50 * 3; ++i) h.fake.Reply(500, "");
  for (int i = 0; i < 50; ++i) {
    auto r = h.Call();
    ASSERT_EQ(r.err.message(), "Op: http status 500 (after 3 attempts)") << "call " << i;
  }
  h.fake.Reply(500, "");
  EXPECT_EQ(h.Call().err.message(),
            "Op: http status 500 (after 1 attempts; retry quota exhausted)");
  const size_t sent = h.fake.requests.size();
  EXPECT_EQ(sent, 151u);

  // Four successes without a retry give back a unit each: not yet enough for one retry.
  for (int i = 0; i < 4; ++i) h.fake.Reply(200, "<ok/>");
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(h.Call().err);
  h.fake.Reply(500, "");
  EXPECT_THAT(h.Call().err.message(), HasSubstr("retry quota exhausted"));
  // The fifth makes five: one retry, whose success gives its five units back.
  h.fake.Reply(200, "<ok/>");
  ASSERT_FALSE(h.Call().err);
  h.fake.Reply(500, "");
  h.fake.Reply(200, "<ok/>");
  ASSERT_FALSE(h.Call().err);
  h.fake.Reply(500, "");
  h.fake.Reply(200, "<ok/>");
  EXPECT_FALSE(h.Call().err);
  EXPECT_EQ(h.fake.requests.size(), sent + 4 + 1 + 1 + 2 + 2);
}

TEST(RetryModesTest, TimeoutsCostTheQuotaTwice) {
  ModeHarness h(RetryMode::kStandard, 2);
  // 500 units pay 50 retries after a time-out, 100 after any other failure.
  for (int i = 0; i < 51 * 2; ++i) h.fake.Fail("net/http: timeout awaiting response headers");
  for (int i = 0; i < 50; ++i) ASSERT_THAT(h.Call().err.message(), HasSubstr("after 2 attempts"));
  EXPECT_THAT(h.Call().err.message(), HasSubstr("retry quota exhausted"));
}

// The adaptive mode's limiter and botocore's, through the same events on a fake clock: quiet
// sends, a burst of throttling, and the recovery after it.
TEST(RetryModesTest, AdaptiveRateLimiterFollowsBotocore) {
  nlohmann::json events = nlohmann::json::array();
  double t = 1000.0;
  auto add = [&](const char* kind, double step) {
    events.push_back({{"t", t}, {"event", kind}});
    t += step;
  };
  for (int i = 0; i < 20; ++i) add("send", 0), add("ok", 0.1);
  for (int i = 0; i < 10; ++i) add("send", 0), add("throttle", 0.05);
  for (int i = 0; i < 40; ++i) add("send", 0), add(i % 7 == 3 ? "throttle" : "ok", 0.02);
  for (int i = 0; i < 30; ++i) add("send", 0), add("ok", 0.3);
  auto reference = testing::BotocoreRateLimiter(events.dump());
  if (reference.err.message() == testing::kBotocoreOnLinuxOnly) {
    GTEST_SKIP() << reference.err.message();
  }
  ASSERT_FALSE(reference.err) << reference.err.message() << "\n" << reference.value;
  const auto want = nlohmann::json::parse(reference.value);
  ASSERT_EQ(want.size(), events.size());

  double now = events[0]["t"];
  double waited = 0;
  SendRateLimiter limiter([&] { return now; },
                          [&](Duration d) {
                            const double s = std::chrono::duration<double>(d).count();
                            now += s;
                            waited += s;
                          });
  int waits = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    now = std::max(now, events[i]["t"].get<double>());
    waited = 0;
    if (events[i]["event"] == "send") {
      limiter.BeforeSend();
    } else {
      limiter.AfterReply(events[i]["event"] == "throttle");
    }
    EXPECT_EQ(limiter.enabled(), want[i]["enabled"].get<bool>());
    EXPECT_NEAR(limiter.fill_rate(), want[i]["fill_rate"].get<double>(), 1e-6);
    EXPECT_NEAR(waited, want[i]["waited"].get<double>(), 1e-6);
    if (want[i]["waited"].get<double>() > 0) ++waits;
  }
  EXPECT_GT(waits, 0);  // the sequence does make sends wait
}

TEST(RetryModesTest, AdaptiveClientWaitsForTheLimiterOnceThrottled) {
  ModeHarness h(RetryMode::kAdaptive, 1);
  for (int i = 0; i < 3; ++i) h.fake.Reply(200, "<ok/>");
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(h.Call().err);
  EXPECT_TRUE(h.sleeps.empty());  // nothing waits before the service throttles
  h.fake.Reply(400, XmlError("ThrottlingException"));
  EXPECT_TRUE(h.Call().err);
  for (int i = 0; i < 3; ++i) h.fake.Reply(200, "<ok/>");
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(h.Call().err);
  EXPECT_FALSE(h.sleeps.empty());  // one attempt each, so every sleep was the limiter's
}

}  // namespace
}  // namespace om::aws
