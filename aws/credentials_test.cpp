#include "aws/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "aws/endpoints.h"
#include "aws/shared_config.h"
#include "aws/test_support.h"
#include "xnet/testing/peers.h"

namespace om::aws {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Env = std::map<std::string, std::string>;

// A scratch directory per test, removed afterwards.
class TempDir {
 public:
  std::string Write(const std::string& name, const std::string& text) {
    dir_.Write(name, text);
    return dir_.File(name);
  }
  std::string Path() const { return dir_.path(); }

 private:
  xnet::testing::TempDir dir_;
};

constexpr char kCredentialsFile[] = R"(# comment
[default]
aws_access_key_id = AKIDDEFAULT
aws_secret_access_key = default-secret

[work]
aws_access_key_id=AKIDWORK
aws_secret_access_key=work-secret
aws_session_token = work-token
s3 =
  max_concurrent_requests = 20
)";

constexpr char kConfigFile[] = R"([default]
region = eu-central-1

[profile work]
region = ap-southeast-2
aws_access_key_id = AKIDIGNORED

[profile cfgonly]
aws_access_key_id = AKIDCFG
aws_secret_access_key = cfg-secret

[cfgonly]
region = not-a-profile-section
)";

TEST(EnvSourceTest, ReadsKeysAndToken) {
  struct Row {
    Env env;
    std::string id, token, absent;
  };
  for (const Row& row : std::vector<Row>{
           {{{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "s"}}, "AKID", "", ""},
           {{{"AWS_ACCESS_KEY_ID", "AKID"},
             {"AWS_SECRET_ACCESS_KEY", "s"},
             {"AWS_SESSION_TOKEN", "t"}},
            "AKID",
            "t",
            ""},
           {{{"AWS_ACCESS_KEY", "OLD"}, {"AWS_SECRET_KEY", "s"}}, "OLD", "", ""},
           {{}, "", "", "AWS_ACCESS_KEY_ID not set"},
           {{{"AWS_ACCESS_KEY_ID", "AKID"}},
            "",
            "",
            "AWS_ACCESS_KEY_ID set without AWS_SECRET_ACCESS_KEY"},
           {{{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}},
            "",
            "",
            "AWS_ACCESS_KEY_ID not set"},
       }) {
    auto r = NewEnvSource(testing::MapEnv(row.env))->Retrieve();
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value.absent_reason, row.absent);
    if (row.id.empty()) {
      EXPECT_FALSE(r.value.creds);
    } else {
      ASSERT_TRUE(r.value.creds);
      EXPECT_EQ(r.value.creds->AccessKeyID, row.id);
      EXPECT_EQ(r.value.creds->SessionToken, row.token);
    }
  }
}

TEST(SharedFilesTest, ProfilesFromBothFiles) {
  TempDir dir;
  std::string creds = dir.Write("credentials", kCredentialsFile);
  std::string config = dir.Write("config", kConfigFile);
  const Env files = {{"AWS_SHARED_CREDENTIALS_FILE", creds}, {"AWS_CONFIG_FILE", config}};
  struct Row {
    std::string profile;
    std::string id, secret, token, region, error;
  };
  for (const Row& row : std::vector<Row>{
           {"", "AKIDDEFAULT", "default-secret", "", "eu-central-1", ""},
           // The credentials file wins over the config file for the same profile.
           {"work", "AKIDWORK", "work-secret", "work-token", "ap-southeast-2", ""},
           {"cfgonly", "AKIDCFG", "cfg-secret", "", "", ""},
           {"missing", "", "", "", "", "profile \"missing\" found in neither"},
       }) {
    SCOPED_TRACE(row.profile);
    Env env = files;
    if (!row.profile.empty()) env["AWS_PROFILE"] = row.profile;
    auto r = NewSharedFilesSource(testing::MapEnv(env))->Retrieve();
    EXPECT_EQ(DefaultRegion(testing::MapEnv(env)), row.region);
    if (!row.error.empty()) {
      EXPECT_THAT(r.err.message(), HasSubstr(row.error));
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.message();
    ASSERT_TRUE(r.value.creds);
    EXPECT_EQ(r.value.creds->AccessKeyID, row.id);
    EXPECT_EQ(r.value.creds->SecretAccessKey, row.secret);
    EXPECT_EQ(r.value.creds->SessionToken, row.token);
  }
  // The default locations under the home directory.
  std::filesystem::create_directories(dir.Path() + "/home/.aws");
  std::filesystem::copy_file(creds, dir.Path() + "/home/.aws/credentials");
  auto r = NewSharedFilesSource(testing::MapEnv({{"HOME", dir.Path() + "/home"}}))->Retrieve();
  ASSERT_TRUE(r.value.creds);
  EXPECT_EQ(r.value.creds->AccessKeyID, "AKIDDEFAULT");
  // No files and no profile asked for: passed over, not an error.
  r = NewSharedFilesSource(testing::MapEnv({{"HOME", dir.Path() + "/nowhere"}}))->Retrieve();
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.value.creds);
}

TEST(SharedFilesTest, RegionPrecedence) {
  TempDir dir;
  Env env = {{"AWS_CONFIG_FILE", dir.Write("config", kConfigFile)}};
  EXPECT_EQ(DefaultRegion(testing::MapEnv(env)), "eu-central-1");
  env["AWS_DEFAULT_REGION"] = "us-west-1";
  EXPECT_EQ(DefaultRegion(testing::MapEnv(env)), "us-west-1");
  env["AWS_REGION"] = "us-east-2";
  EXPECT_EQ(DefaultRegion(testing::MapEnv(env)), "us-east-2");
}

TEST(EndpointsTest, PublicEndpointsPerPartitionAndOverrides) {
  struct Row {
    std::string prefix, region;
    Env env;
    std::string want;
  };
  for (const Row& row : std::vector<Row>{
           {"rds", "us-east-1", {}, "https://rds.us-east-1.amazonaws.com"},
           {"ssm", "cn-northwest-1", {}, "https://ssm.cn-northwest-1.amazonaws.com.cn"},
           {"rds", "us-gov-west-1", {}, "https://rds.us-gov-west-1.amazonaws.com"},
           {"sts", "us-iso-east-1", {}, "https://sts.us-iso-east-1.c2s.ic.gov"},
           {"sts", "us-isob-east-1", {}, "https://sts.us-isob-east-1.sc2s.sgov.gov"},
           {"sts", "", {}, "https://sts.amazonaws.com"},
           {"ssm",
            "us-east-1",
            {{"AWS_ENDPOINT_URL", "http://127.0.0.1:4566/"}},
            "http://127.0.0.1:4566"},
           {"ssm",
            "us-east-1",
            {{"AWS_ENDPOINT_URL", "http://a:1"}, {"AWS_ENDPOINT_URL_SSM", "http://b:2"}},
            "http://b:2"},
           {"ssm",
            "us-east-1",
            {{"AWS_ENDPOINT_URL", "http://a:1"}, {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}},
            "https://ssm.us-east-1.amazonaws.com"},
       }) {
    auto r = ResolveEndpoint(row.prefix, {std::string_view(row.prefix == "ssm" ? "SSM" : "X")},
                             row.region, testing::MapEnv(row.env));
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value, row.want);
  }
  EXPECT_EQ(PartitionOf("us-gov-east-1").id, "aws-us-gov");
  EXPECT_EQ(PartitionOf("cn-north-1").id, "aws-cn");
  EXPECT_EQ(PartitionOf("eu-west-3").id, "aws");
  for (const char* bad : {"", "US-EAST-1", "us-east-1.evil.com", "a/b", "-x"}) {
    EXPECT_TRUE(ValidateRegion(bad)) << bad;
  }
}

// A source that hands out numbered credentials valid for `life`.
class CountingSource : public CredentialSource {
 public:
  CountingSource(std::function<TimePoint()> clock, Duration life)
      : clock_(std::move(clock)), life_(life) {}
  std::string Name() const override { return "counting"; }
  Result<Lookup> Retrieve() override {
    ++calls;
    return {
        Lookup{Credentials{"AKID" + std::to_string(calls.load()), "s", "", clock_() + life_, ""},
               ""},
        {}};
  }
  std::atomic<int> calls{0};

 private:
  std::function<TimePoint()> clock_;
  Duration life_;
};

TEST(CredentialsProviderTest, CachesUntilFiveMinutesBeforeExpiry) {
  TimePoint now = std::chrono::system_clock::now();
  auto clock = [&now] { return now; };
  auto source = std::make_unique<CountingSource>(clock, 1h);
  CountingSource* counting = source.get();
  std::vector<std::unique_ptr<CredentialSource>> sources;
  sources.push_back(std::move(source));
  CredentialsProvider provider(std::move(sources), clock);

  EXPECT_EQ(provider.Get().value.AccessKeyID, "AKID1");
  now += 54min;
  EXPECT_EQ(provider.Get().value.AccessKeyID, "AKID1");
  now += 1min + 1s;  // within five minutes of the expiry
  EXPECT_EQ(provider.Get().value.AccessKeyID, "AKID2");
  EXPECT_EQ(provider.Get().value.Source, "counting");
  provider.Invalidate();
  EXPECT_EQ(provider.Get().value.AccessKeyID, "AKID3");
  EXPECT_EQ(counting->calls, 3);
}

TEST(CredentialsProviderTest, ConcurrentCallersShareOneFetch) {
  auto source =
      std::make_unique<CountingSource>([] { return std::chrono::system_clock::now(); }, 1h);
  CountingSource* counting = source.get();
  std::vector<std::unique_ptr<CredentialSource>> sources;
  sources.push_back(std::move(source));
  CredentialsProvider provider(std::move(sources), nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) EXPECT_EQ(provider.Get().value.AccessKeyID, "AKID1");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counting->calls, 1);
}

TEST(WebIdentityTest, AssumesRoleUnsignedWithTheToken) {
  TempDir dir;
  testing::FakeTransport fake;
  fake.Reply(
      200, R"(<AssumeRoleWithWebIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <AssumeRoleWithWebIdentityResult><Credentials>
    <AccessKeyId>ASIAWEB</AccessKeyId><SecretAccessKey>web-secret</SecretAccessKey>
    <SessionToken>web-session</SessionToken><Expiration>2030-01-02T03:04:05Z</Expiration>
  </Credentials></AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>)");
  ChainOptions opts;
  opts.env = testing::MapEnv({{"AWS_WEB_IDENTITY_TOKEN_FILE", dir.Write("token", "tok.en/+=\n")},
                              {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/r"},
                              {"AWS_ROLE_SESSION_NAME", "sess"}});
  opts.transport = fake.AsTransport();
  opts.region = "eu-west-1";
  auto r = NewWebIdentitySource(opts)->Retrieve();
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_TRUE(r.value.creds);
  EXPECT_EQ(r.value.creds->AccessKeyID, "ASIAWEB");
  EXPECT_EQ(r.value.creds->SessionToken, "web-session");
  ASSERT_TRUE(r.value.creds->Expires);
  ASSERT_EQ(fake.requests.size(), 1u);
  const xnet::Request& req = fake.requests[0];
  EXPECT_EQ(req.url, "https://sts.eu-west-1.amazonaws.com/");
  EXPECT_EQ(req.headers.Get("Authorization"), "");
  EXPECT_EQ(req.body,
            "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A"
            "123456789012%3Arole%2Fr&RoleSessionName=sess&WebIdentityToken=tok.en%2F%2B%3D");
}

TEST(ContainerTest, RelativeUriGoesToTheContainerHost) {
  testing::FakeTransport fake;
  fake.Reply(
      200,
      R"({"AccessKeyId":"ASIAC","SecretAccessKey":"s","Token":"t","Expiration":"2030-01-01T00:00:00Z"})");
  ChainOptions opts;
  opts.env = testing::MapEnv({{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/abc"},
                              {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "tok"}});
  opts.transport = fake.AsTransport();
  auto r = NewContainerSource(opts)->Retrieve();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.creds->AccessKeyID, "ASIAC");
  EXPECT_EQ(fake.requests.at(0).url, "http://169.254.170.2/v2/credentials/abc");
  EXPECT_EQ(fake.requests[0].headers.Get("Authorization"), "tok");

  opts.env = testing::MapEnv({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://10.0.0.1/creds"}});
  EXPECT_THAT(NewContainerSource(opts)->Retrieve().err.message(), HasSubstr("is not allowed"));
}

// The chain against a loopback stand-in for STS, the container endpoint and the instance metadata
// service, spoken to over real HTTP.
class ChainTest : public ::testing::Test {
 protected:
  // In SetUp rather than SetUpTestSuite: a stand-in that cannot be had fails each case instead of
  // skipping it. One stand-in serves the whole program.
  void SetUp() override {
    auto url = testing::MetadataStandinUrl();
    ASSERT_FALSE(url.err) << url.err.message();
    base_ = url.value;
  }

  Result<Credentials> Resolve(Env env) {
    env.emplace("HOME", dir_.Path() + "/nowhere");
    ChainOptions opts;
    opts.env = testing::MapEnv(env);
    opts.transport = XnetTransport();
    opts.region = "us-east-1";
    return NewDefaultCredentialsProvider(opts)->Get();
  }

  TempDir dir_;
  std::string base_;
};

TEST_F(ChainTest, OrderHoldsWhenSeveralSourcesArePresent) {
  const Env environment = {{"AWS_ACCESS_KEY_ID", "AKIDENV"},
                           {"AWS_SECRET_ACCESS_KEY", "env-secret"}};
  const Env files = {{"AWS_SHARED_CREDENTIALS_FILE", dir_.Write("credentials", kCredentialsFile)}};
  const Env web = {{"AWS_WEB_IDENTITY_TOKEN_FILE", dir_.Write("token", "web-token")},
                   {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/web"},
                   {"AWS_ENDPOINT_URL_STS", base_}};
  const Env container = {
      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", base_ + "/container/creds"},
      {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", dir_.Write("auth", "Bearer container-auth\n")}};
  const Env imds = {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", base_}};
  const std::vector<Env> layers = {environment, files, web, container, imds};
  const std::vector<std::pair<std::string, std::string>> want = {
      {"AKIDENV", "environment"},        {"AKIDDEFAULT", "shared files (profile default)"},
      {"ASIAWEBID", "web identity"},     {"ASIACONTAINER", "container"},
      {"ASIAIMDS", "instance metadata"},
  };
  // Row i has the sources i..4 all configured; source i must win.
  for (size_t i = 0; i < layers.size(); ++i) {
    SCOPED_TRACE(want[i].second);
    Env env;
    for (size_t j = i; j < layers.size(); ++j) env.insert(layers[j].begin(), layers[j].end());
    auto r = Resolve(env);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value.AccessKeyID, want[i].first);
    EXPECT_EQ(r.value.Source, want[i].second);
  }
}

TEST_F(ChainTest, InstanceMetadataV1OnlyService) {
  auto r = Resolve({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", base_ + "/v1"}});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.AccessKeyID, "ASIAIMDSV1");
  EXPECT_EQ(r.value.SessionToken, "imdsv1-session");
  ASSERT_TRUE(r.value.Expires);
}

TEST_F(ChainTest, ConfiguredSourceThatFailsEndsTheSearch) {
  auto r = Resolve({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", base_ + "/container/creds"},
                    {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer wrong"},
                    {"AWS_EC2_METADATA_SERVICE_ENDPOINT", base_}});
  EXPECT_THAT(r.err.message(),
              HasSubstr("container: GET " + base_ + "/container/creds: http status 401"));
  EXPECT_THAT(r.err.message(), Not(HasSubstr("wrong")));

  r = Resolve({{"AWS_WEB_IDENTITY_TOKEN_FILE", dir_.Write("bad-token", "not-the-token")},
               {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/web"},
               {"AWS_ENDPOINT_URL_STS", base_}});
  EXPECT_EQ(r.err.message(),
            "web identity: AssumeRoleWithWebIdentity: api error InvalidIdentityToken: bad web "
            "identity request");
}

TEST_F(ChainTest, NoCredentialsNamesEverySourceTried) {
  // Nothing listens on the metadata port: the chain gives up after its short attempts.
  auto r = Resolve({{"AWS_EC2_METADATA_SERVICE_ENDPOINT",
                     "http://127.0.0.1:" + std::to_string(testing::FreePort())}});
  ASSERT_TRUE(r.err);
  const std::string& m = r.err.message();
  EXPECT_THAT(m, HasSubstr("no AWS credentials found (environment: AWS_ACCESS_KEY_ID not set; "
                           "shared files: profile \"default\" found in neither "));
  EXPECT_THAT(m, HasSubstr("; web identity: AWS_WEB_IDENTITY_TOKEN_FILE not set; container: "
                           "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and _FULL_URI not set; "
                           "instance metadata: not reachable: "));

  r = Resolve({{"AWS_EC2_METADATA_DISABLED", "true"}});
  EXPECT_THAT(r.err.message(), HasSubstr("instance metadata: AWS_EC2_METADATA_DISABLED is true)"));
}

}  // namespace
}  // namespace om::aws
