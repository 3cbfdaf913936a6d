#include "aws/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "aws/endpoints.h"
#include "aws/profile_credentials.h"
#include "aws/shared_config.h"
#include "aws/sso_credentials.h"
#include "aws/testing/fakes.h"
#include "aws/testing/peers.h"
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
  // Returns the full path, so a call can stand right where a variable's value is needed.
  std::string Write(const std::string& name, const std::string& text) {
    dir_.Write(name, text);
    return dir_.File(name);
  }
  std::string Path() const { return dir_.path(); }

 private:
  xnet::testing::TempDir dir_;
};

// Mixes keys with and without blanks around the equals sign. The s3 entry has an indented block
// beneath it, which must not disturb the profile's own keys.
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

// Holds two traps: the key id under "profile work" must lose to the credentials file, and the bare
// [cfgonly] section must not count as a profile, so its region must never show up.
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

// Leaves the transport empty, which suits only sources that send no request.
ChainOptions OnlyEnv(Getenv env) {
  ChainOptions o;
  o.env = std::move(env);
  return o;
}

// Covers both pairs of variable names, the optional token, a missing half, and variables that are
// set but empty, which must read as unset.
TEST(EnvSourceTest, ReadsKeysAndToken) {
  struct Row {
    // An empty id means that no credentials are expected, and absent then holds the reason.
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
    // A source without keys must not report an error, or the chain would stop at it.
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

// Checks keys and region together, since they may come from different files: for "work" the keys
// are from the credentials file and the region is from the config file.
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
    // The first row leaves AWS_PROFILE unset, which must lead to the default profile.
    if (!row.profile.empty()) env["AWS_PROFILE"] = row.profile;
    auto r = NewProfileSource(OnlyEnv(testing::MapEnv(env)))->Retrieve();
    EXPECT_EQ(DefaultRegion(testing::MapEnv(env)), row.region);
    // A profile asked for by name and found in no file is an error, unlike the case at the end of
    // this test, where nobody asked for one.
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
  // Copied under the home directory to be found with neither file variable set.
  std::filesystem::copy_file(creds, dir.Path() + "/home/.aws/credentials");
  auto r = NewProfileSource(OnlyEnv(testing::MapEnv({{"HOME", dir.Path() + "/home"}})))->Retrieve();
  ASSERT_TRUE(r.value.creds);
  EXPECT_EQ(r.value.creds->AccessKeyID, "AKIDDEFAULT");
  // No files and no profile asked for: passed over, not an error.
  r = NewProfileSource(OnlyEnv(testing::MapEnv({{"HOME", dir.Path() + "/nowhere"}})))->Retrieve();
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.value.creds);
}

// Each step adds a stronger setting and leaves the weaker ones in place, so every result shows one
// overriding the other: config file, then AWS_DEFAULT_REGION, then AWS_REGION.
TEST(SharedFilesTest, RegionPrecedence) {
  TempDir dir;
  Env env = {{"AWS_CONFIG_FILE", dir.Write("config", kConfigFile)}};
  EXPECT_EQ(DefaultRegion(testing::MapEnv(env)), "eu-central-1");
  env["AWS_DEFAULT_REGION"] = "us-west-1";
  EXPECT_EQ(DefaultRegion(testing::MapEnv(env)), "us-west-1");
  env["AWS_REGION"] = "us-east-2";
  EXPECT_EQ(DefaultRegion(testing::MapEnv(env)), "us-east-2");
}

// The region chooses the partition and with it the domain, as in amazonaws.com.cn for
// cn-northwest-1. The later rows let environment variables replace that address.
TEST(EndpointsTest, PublicEndpointsPerPartitionAndOverrides) {
  struct Row {
    std::string prefix, region;
    Env env;
    std::string want;
  };
  // An empty region gives the global STS host. Among the overrides, a trailing slash is dropped,
  // the variable of the single service beats the general one, and
  // AWS_IGNORE_CONFIGURED_ENDPOINT_URLS brings the public address back.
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
    // The name in braces matches the ending of AWS_ENDPOINT_URL_SSM; the other rows set no
    // override, so theirs can be arbitrary.
    auto r = ResolveEndpoint(row.prefix, {std::string_view(row.prefix == "ssm" ? "SSM" : "X")},
                             row.region, testing::MapEnv(row.env));
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value, row.want);
  }
  EXPECT_EQ(PartitionOf("us-gov-east-1").id, "aws-us-gov");
  EXPECT_EQ(PartitionOf("cn-north-1").id, "aws-cn");
  EXPECT_EQ(PartitionOf("eu-west-3").id, "aws");
  // A region becomes part of a host name, so a dot or slash in it could lead to another host. The
  // empty region fails here too, though ResolveEndpoint takes it for STS above.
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
    // Counted before use, so the first fetch gives AKID1, and seeing AKID2 proves that a second
    // one took place.
    ++calls;
    // Source is left empty on purpose of the provider's rule: Get must fill in Name().
    return {
        Lookup{Credentials{"AKID" + std::to_string(calls.load()), "s", "", clock_() + life_, ""},
               ""},
        {}};
  }
  // Atomic, so that overlapping fetches would show up as a wrong count and not as a data race.
  std::atomic<int> calls{0};

 private:
  std::function<TimePoint()> clock_;
  Duration life_;
};

// Moves a fake clock past the refresh margin. The credentials last one hour and the default margin
// is five minutes, so the change comes 55 minutes after the fetch.
TEST(CredentialsProviderTest, CachesUntilFiveMinutesBeforeExpiry) {
  TimePoint now = std::chrono::system_clock::now();
  // Captures now by reference: moving the variable moves the time for the source and the provider
  // alike.
  auto clock = [&now] { return now; };
  auto source = std::make_unique<CountingSource>(clock, 1h);
  // The provider takes over the source, so this plain pointer is valid only as long as the
  // provider lives.
  CountingSource* counting = source.get();
  std::vector<std::unique_ptr<CredentialSource>> sources;
  sources.push_back(std::move(source));
  CredentialsProvider provider(std::move(sources), clock);

  EXPECT_EQ(provider.Get().value.AccessKeyID, "AKID1");
  // Six minutes are left, more than the margin, so the cache still serves.
  now += 54min;
  EXPECT_EQ(provider.Get().value.AccessKeyID, "AKID1");
  // At 55 minutes and one second, 4:59 are left and a new fetch is due. Its credentials run for an
  // hour from this moment.
  now += 1min + 1s;  // within five minutes of the expiry
  EXPECT_EQ(provider.Get().value.AccessKeyID, "AKID2");
  EXPECT_EQ(provider.Get().value.Source, "counting");
  // AKID2 is still fresh here, so only the call to Invalidate can explain AKID3.
  provider.Invalidate();
  EXPECT_EQ(provider.Get().value.AccessKeyID, "AKID3");
  EXPECT_EQ(counting->calls, 3);
}

// Without the lock held across the fetch, several threads could find the cache empty and each ask
// the source.
TEST(CredentialsProviderTest, ConcurrentCallersShareOneFetch) {
  auto source =
      std::make_unique<CountingSource>([] { return std::chrono::system_clock::now(); }, 1h);
  CountingSource* counting = source.get();
  std::vector<std::unique_ptr<CredentialSource>> sources;
  sources.push_back(std::move(source));
  // The null clock also exercises the constructor's fallback to the system clock.
  CredentialsProvider provider(std::move(sources), nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Four threads with 50 calls each make 200 calls, and all must see the first fetch.
      for (int j = 0; j < 50; ++j) EXPECT_EQ(provider.Get().value.AccessKeyID, "AKID1");
    });
  }
  // Joined before the count is read and before the provider, which the threads use by reference,
  // goes away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(counting->calls, 1);
}

// Pins down the exact request to STS. It carries no signature, because the web identity token in
// the body is what vouches for the caller.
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
  // The token ends in a newline that must be trimmed and holds characters that a form body must
  // escape: "/+=" has to arrive as %2F%2B%3D.
  opts.env = testing::MapEnv({{"AWS_WEB_IDENTITY_TOKEN_FILE", dir.Write("token", "tok.en/+=\n")},
                              {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/r"},
                              {"AWS_ROLE_SESSION_NAME", "sess"}});
  opts.transport = fake.AsTransport();
  // Chooses the regional host, sts.eu-west-1.amazonaws.com.
  opts.region = "eu-west-1";
  auto r = NewWebIdentitySource(opts)->Retrieve();
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_TRUE(r.value.creds);
  EXPECT_EQ(r.value.creds->AccessKeyID, "ASIAWEB");
  EXPECT_EQ(r.value.creds->SessionToken, "web-session");
  ASSERT_TRUE(r.value.creds->Expires);
  // Checked with ASSERT, since indexing an empty list on the next line would be undefined.
  ASSERT_EQ(fake.requests.size(), 1u);
  const xnet::Request& req = fake.requests[0];
  EXPECT_EQ(req.url, "https://sts.eu-west-1.amazonaws.com/");
  EXPECT_EQ(req.headers.Get("Authorization"), "");
  // Compares the whole body, so the order of the parameters is fixed as well.
  EXPECT_EQ(req.body,
            "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A"
            "123456789012%3Arole%2Fr&RoleSessionName=sess&WebIdentityToken=tok.en%2F%2B%3D");
}

TEST(ContainerTest, RelativeUriGoesToTheContainerHost) {
  testing::FakeTransport fake;
  // This reply has no "Code" field, which must be accepted.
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

  // Sources keep their own copy of the options, so a new one is made for the changed environment.
  // The host is refused before any request goes out.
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
    // A fatal failure in SetUp keeps the test body from running, so no case goes on with an empty
    // base_.
    ASSERT_FALSE(url.err) << url.err.message();
    base_ = url.value;
  }

  Result<Credentials> Resolve(Env env) {
    // emplace keeps a HOME that the case brings along. Otherwise HOME names a directory that does
    // not exist, so the files of the user running the tests cannot leak in.
    env.emplace("HOME", dir_.Path() + "/nowhere");
    ChainOptions opts;
    opts.env = testing::MapEnv(env);
    opts.transport = XnetTransport();
    opts.region = "us-east-1";
    // A new provider for each call, so nothing cached by an earlier call can hide a change of
    // settings.
    return NewDefaultCredentialsProvider(opts)->Get();
  }

  TempDir dir_;
  std::string base_;
};

// Begins with all five sources configured and takes away the strongest one each time, so each
// source is seen to win over all those after it.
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
  // Web identity from the environment comes before the profile's keys, as in the SDKs.
  const std::vector<Env> layers = {environment, web, files, container, imds};
  // In the same order as layers; the loop pairs the two by index.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"AKIDENV", "environment"},
      {"ASIAWEBID", "web identity"},
      {"AKIDDEFAULT", "shared files (profile default)"},
      {"ASIACONTAINER", "container"},
      {"ASIAIMDS", "instance metadata"},
  };
  // Row i has the sources i..4 all configured; source i must win.
  for (size_t i = 0; i < layers.size(); ++i) {
    SCOPED_TRACE(want[i].second);
    Env env;
    // For i = 2 this merges files, container and imds. No two layers set the same variable, so
    // none hides another's setting.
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
  // The instance metadata service is configured and would have credentials, so getting the 401
  // proves that the search stopped at the container source.
  auto r = Resolve({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", base_ + "/container/creds"},
                    {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer wrong"},
                    {"AWS_EC2_METADATA_SERVICE_ENDPOINT", base_}});
  EXPECT_THAT(r.err.message(),
              HasSubstr("container: GET " + base_ + "/container/creds: http status 401"));
  // The rejected authorization token must not be repeated in the error.
  EXPECT_THAT(r.err.message(), Not(HasSubstr("wrong")));

  r = Resolve({{"AWS_WEB_IDENTITY_TOKEN_FILE", dir_.Write("bad-token", "not-the-token")},
               {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/web"},
               {"AWS_ENDPOINT_URL_STS", base_}});
  // Compared in full: the provider puts the source's name in front, and the STS error code and
  // message follow.
  EXPECT_EQ(r.err.message(),
            "web identity: AssumeRoleWithWebIdentity: api error InvalidIdentityToken: bad web "
            "identity request");
}

// The message is matched in two pieces, as the file paths and the text of the connection error
// between and after them vary. Together they fix the order of the five sources and the separators.
TEST_F(ChainTest, NoCredentialsNamesEverySourceTried) {
  // Nothing listens on the metadata port: the chain gives up after its short attempts.
  auto r = Resolve({{"AWS_EC2_METADATA_SERVICE_ENDPOINT",
                     "http://127.0.0.1:" + std::to_string(testing::FreePort())}});
  ASSERT_TRUE(r.err);
  const std::string& m = r.err.message();
  EXPECT_THAT(m, HasSubstr("no AWS credentials found (environment: AWS_ACCESS_KEY_ID not set; "
                           "web identity: AWS_WEB_IDENTITY_TOKEN_FILE not set; "
                           "shared files: profile \"default\" found in neither "));
  EXPECT_THAT(m, HasSubstr("; container: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and _FULL_URI "
                           "not set; instance metadata: not reachable: "));

  r = Resolve({{"AWS_EC2_METADATA_DISABLED", "true"}});
  // The closing parenthesis is part of the match and shows that this source comes last in the
  // list.
  EXPECT_THAT(r.err.message(), HasSubstr("instance metadata: AWS_EC2_METADATA_DISABLED is true)"));
}

// Profiles whose credentials are a role assumed with other credentials: the role is assumed (STS
// signed with the source's keys), never the source's keys used as they are.
TEST_F(ChainTest, RoleProfilesAssumeTheRoleWithTheirSource) {
  // What the helper program prints for the profile with credential_process.
  std::string proc_json =
      dir_.Write("proc.json", R"({"Version":1,"AccessKeyId":"ASIAPROC","SecretAccessKey":"p"})");
  // The keyed profile has keys of its own beside its role, and those must not sign the call; the
  // source_profile's must. In the proc profile both paths are quoted, so each stays one word even
  // with blanks in it.
  std::string config = dir_.Write("config", R"([profile base]
aws_access_key_id = AKIDBASE
aws_secret_access_key = base-secret

[profile keyed]
aws_access_key_id = AKIDKEYED
aws_secret_access_key = keyed-secret
role_arn = arn:aws:iam::123456789012:role/keyed
source_profile = base

[profile ecs]
role_arn = arn:aws:iam::123456789012:role/ecs
credential_source = EcsContainer

[profile ec2]
role_arn = arn:aws:iam::123456789012:role/ec2
credential_source = Ec2InstanceMetadata
external_id = ext-1
duration_seconds = 900

[profile proc]
credential_process = ")" + std::string(OM_AWS_CHILD_HELPER) +
                                                R"(" print ")" + proc_json + R"("

[profile procrole]
role_arn = arn:aws:iam::123456789012:role/procrole
source_profile = proc
)");
  // Sets neither environment keys nor a web identity token, so the first two sources pass and the
  // profile decides. The container and metadata settings are here for the profiles whose
  // credential_source names them.
  const Env common = {{"AWS_CONFIG_FILE", config},
                      {"AWS_ENDPOINT_URL_STS", base_},
                      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", base_ + "/container/creds"},
                      {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer container-auth"},
                      {"AWS_EC2_METADATA_SERVICE_ENDPOINT", base_}};
  struct Row {
    std::string profile, key, token;
  };
  for (const Row& row : std::vector<Row>{
           {"keyed", "ASIAKEYED", "keyed by AKIDBASE"},
           {"ecs", "ASIAECS", "ecs by ASIACONTAINER"},
           {"ec2", "ASIAEC2", "ec2 by ASIAIMDS ExternalId=ext-1 DurationSeconds=900"},
           {"procrole", "ASIAPROCROLE", "procrole by ASIAPROC"},
       }) {
    SCOPED_TRACE(row.profile);
    Env env = common;
    env["AWS_PROFILE"] = row.profile;
    auto r = Resolve(env);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value.AccessKeyID, row.key);
    EXPECT_EQ(r.value.SessionToken, row.token);
    EXPECT_EQ(r.value.Source, "assume role (profile " + row.profile + ")");
  }
}

TEST_F(ChainTest, WebIdentityInAProfile) {
  std::string config = dir_.Write("config", R"([profile web]
role_arn = arn:aws:iam::123456789012:role/web
web_identity_token_file = )" + dir_.Write("token", "  web-token\n") +
                                                R"(
role_session_name = om-web
)");
  auto r = Resolve(
      {{"AWS_CONFIG_FILE", config}, {"AWS_PROFILE", "web"}, {"AWS_ENDPOINT_URL_STS", base_}});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.AccessKeyID, "ASIAWEBID");
  // The key is the same as when the environment sets up web identity; only Source tells that the
  // profile did.
  EXPECT_EQ(r.value.Source, "web identity (profile web)");
}

// IAM Identity Center: the token "aws sso login" cached, sent to the portal for the role's keys.
TEST_F(ChainTest, SsoProfilesUseTheCachedToken) {
  std::string home = dir_.Path() + "/home";
  std::filesystem::create_directories(home + "/.aws/sso/cache");
  // Two ways to write an SSO profile: "current" refers to a separate sso-session section, "legacy"
  // has the start URL and region in the profile itself.
  std::string config = dir_.Write("config", R"([profile current]
sso_session = corp
sso_account_id = 111122223333
sso_role_name = Reader

[sso-session corp]
sso_start_url = https://corp.awsapps.com/start
sso_region = eu-west-1
sso_registration_scopes = sso:account:access

[profile legacy]
sso_start_url = https://legacy.awsapps.com/start
sso_region = us-east-1
sso_account_id = 444455556666
sso_role_name = Admin
)");
  // Writes the token file as a login would have left it, replacing an earlier one with the same
  // key. The stream is a temporary, so the file is flushed and closed when the statement ends.
  auto cache = [&](const std::string& key, const std::string& token, const std::string& expiry) {
    std::ofstream(home + "/.aws/sso/cache/" + Sha1Hex(key) + ".json")
        << R"({"startUrl":"x","region":"r","accessToken":")" << token << R"(","expiresAt":")"
        << expiry << R"("})";
  };
  auto resolve = [&](const std::string& profile) {
    Env env = {{"AWS_CONFIG_FILE", config},
               {"AWS_PROFILE", profile},
               {"AWS_ENDPOINT_URL_SSO", base_},
               {"AWS_EC2_METADATA_DISABLED", "true"}};
    // Built here and not through Resolve, so these cases run with no region in the options.
    ChainOptions opts;
    opts.env = testing::MapEnv(env);
    // inner is a copy of the function that stood there before; without the copy the lambda would
    // end up calling itself.
    opts.env = [inner = opts.env, home](const std::string& name) {
      return name == "HOME" ? std::optional<std::string>(home) : inner(name);
    };
    opts.transport = XnetTransport();
    return NewDefaultCredentialsProvider(opts)->Get();
  };
  // Not logged in yet.
  EXPECT_THAT(resolve("current").err.message(),
              HasSubstr("profile \"current\": no cached SSO token in "));
  EXPECT_THAT(resolve("current").err.message(),
              HasSubstr("run the SSO login again (aws sso login --profile current)"));

  cache("corp", "sso-token", "2099-01-01T00:00:00Z");  // keyed by the session's name
  // This form is keyed by the start URL. Its expiry ends in "UTC" in place of "Z", which must be
  // understood too.
  cache("https://legacy.awsapps.com/start", "sso-token", "2099-01-01T00:00:00UTC");
  // The account number returns in the key and the role name in the token, so a mix-up between the
  // two profiles would show.
  for (auto [profile, key, token] :
       {std::tuple{"current", "ASIASSO111122223333", "sso-session Reader"},
        std::tuple{"legacy", "ASIASSO444455556666", "sso-session Admin"}}) {
    auto r = resolve(profile);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value.AccessKeyID, key);
    EXPECT_EQ(r.value.SessionToken, token);
    EXPECT_EQ(r.value.Source, std::string("SSO (profile ") + profile + ")");
    ASSERT_TRUE(r.value.Expires);
  }

  // Replaces the token file of the same session with an expired one. The error must say how to log
  // in again.
  cache("corp", "sso-token", "2020-01-01T00:00:00Z");
  EXPECT_EQ(resolve("current").err.message(),
            "shared files: profile \"current\": the SSO token has expired; run the SSO login "
            "again (aws sso login --profile current)");
  // By its date this token is still good, so the refusal has to come from the portal.
  cache("corp", "revoked-token", "2099-01-01T00:00:00Z");
  auto refused = resolve("current");
  EXPECT_THAT(refused.err.message(), HasSubstr("the SSO portal refused the token (http status "
                                               "401); run the SSO login again"));
  EXPECT_THAT(refused.err.message(), Not(HasSubstr("revoked-token")));
}

// Known digests in lower-case hex. Any other spelling would look for a file name that the login
// never wrote.
TEST(SsoTest, CacheFileNamedAsTheCliNamesIt) {
  // The AWS CLI names the file after the SHA-1 of the session name or the start URL.
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST_F(ChainTest, InstanceMetadataSettingsFromTheProfile) {
  std::string config = dir_.Write("config", R"([default]
ec2_metadata_service_endpoint = )" + base_ + R"(/v1-403
)");
  // The token request refused (403): asked again without a token, as the SDKs do.
  auto r = Resolve({{"AWS_CONFIG_FILE", config}});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.AccessKeyID, "ASIAIMDSV1");
  // ...unless the v1 form is disabled, from the environment or the profile.
  r = Resolve({{"AWS_CONFIG_FILE", config}, {"AWS_EC2_METADATA_V1_DISABLED", "true"}});
  EXPECT_THAT(r.err.message(),
              HasSubstr("instance metadata: no session token (http status 403) and the v1 form "
                        "is disabled)"));
  std::string no_v1 = dir_.Write("config-no-v1", R"([default]
ec2_metadata_service_endpoint = )" + base_ + R"(/v1-403
ec2_metadata_v1_disabled = true
)");
  EXPECT_THAT(Resolve({{"AWS_CONFIG_FILE", no_v1}}).err.message(),
              HasSubstr("the v1 form is disabled"));
  // A service that gives tokens is asked with one even with v1 disabled.
  std::string v2 = dir_.Write("config-v2", "[default]\nec2_metadata_service_endpoint = " + base_ +
                                               "\nec2_metadata_v1_disabled = true\n");
  // Here the token request succeeds, so the disabled v1 form does not matter.
  r = Resolve({{"AWS_CONFIG_FILE", v2}});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.AccessKeyID, "ASIAIMDS");
}

// Reads the chosen address off the first request, the one for the session token, and lets that
// request fail.
TEST(InstanceMetadataTest, EndpointModeChoosesTheAddress) {
  struct Row {
    Env env;
    std::string url, error;
  };
  // The third row sets both variables: the explicit endpoint wins over the mode, and its trailing
  // slash does not end up doubled.
  for (const Row& row : std::vector<Row>{
           {{}, "http://169.254.169.254/latest/api/token", ""},
           {{{"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv6"}},
            "http://[fd00:ec2::254]/latest/api/token",
            ""},
           {{{"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv6"},
             {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1/"}},
            "http://127.0.0.1:1/latest/api/token",
            ""},
           {{{"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "ipv5"}}, "", "neither IPv4 nor IPv6"},
       }) {
    testing::FakeTransport fake;
    fake.Fail("unreachable");
    ChainOptions opts;
    Env env = row.env;
    // No home directory means no profile, so only the row's variables decide the address.
    env["HOME"] = "/nonexistent";
    opts.env = testing::MapEnv(env);
    opts.transport = fake.AsTransport();
    // With the default of two attempts the failing request would be sent twice, and the count
    // below would not be 1.
    opts.metadata_attempts = 1;
    auto r = NewInstanceMetadataSource(opts)->Retrieve();
    if (!row.error.empty()) {
      EXPECT_THAT(r.err.message(), HasSubstr(row.error));
      continue;
    }
    // A service that cannot be reached counts as absent, while the wrong mode above is an error.
    EXPECT_FALSE(r.value.creds);
    ASSERT_EQ(fake.requests.size(), 1u);
    EXPECT_EQ(fake.requests[0].url, row.url);
  }
}

// The same set-ups resolved by botocore and by the chain, against the same stand-ins: the same
// keys and session token come out (for roles the token names the key that signed AssumeRole).
TEST_F(ChainTest, SameIdentityAsBotocore) {
  std::string home = dir_.Path() + "/home";
  std::filesystem::create_directories(home + "/.aws/sso/cache");
  std::ofstream(home + "/.aws/sso/cache/" + Sha1Hex("https://legacy.awsapps.com/start") + ".json")
      << R"({"accessToken":"sso-token","expiresAt":"2099-01-01T00:00:00Z"})";
  std::string proc_json =
      dir_.Write("proc.json", R"({"Version":1,"AccessKeyId":"ASIAPROC","SecretAccessKey":"p"})");
  // Profile "two" takes its credentials from "one", itself a role on top of "base", so two
  // AssumeRole calls must follow each other, the second signed with the keys from the first.
  std::string config = dir_.Write("config", R"([profile base]
aws_access_key_id = AKIDBASE
aws_secret_access_key = base-secret

[profile keyed]
aws_access_key_id = AKIDKEYED
aws_secret_access_key = keyed-secret
role_arn = arn:aws:iam::123456789012:role/keyed
source_profile = base

[profile one]
role_arn = arn:aws:iam::123456789012:role/one
source_profile = base
external_id = ext-1

[profile two]
role_arn = arn:aws:iam::123456789012:role/two
source_profile = one
duration_seconds = 1800

[profile ecs]
role_arn = arn:aws:iam::123456789012:role/ecs
credential_source = EcsContainer

[profile ec2]
role_arn = arn:aws:iam::123456789012:role/ec2
credential_source = Ec2InstanceMetadata
ec2_metadata_service_endpoint = )" + base_ + R"(/v1-403

[profile proc]
credential_process = ")" + std::string(OM_AWS_CHILD_HELPER) +
                                                R"(" print ")" + proc_json + R"("

[profile sso]
sso_start_url = https://legacy.awsapps.com/start
sso_region = us-east-1
sso_account_id = 444455556666
sso_role_name = Admin
)");
  std::string credentials = dir_.Write("credentials", kCredentialsFile);
  // HOME is set here, so Resolve leaves it alone and both sides find the same SSO cache.
  const Env common = {{"HOME", home},
                      {"AWS_CONFIG_FILE", config},
                      {"AWS_SHARED_CREDENTIALS_FILE", credentials},
                      {"AWS_DEFAULT_REGION", "us-east-1"},
                      {"AWS_ENDPOINT_URL_STS", base_},
                      {"AWS_ENDPOINT_URL_SSO", base_},
                      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", base_ + "/container/creds"},
                      {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer container-auth"},
                      {"AWS_EC2_METADATA_DISABLED", "true"}};
  std::vector<Env> cases;
  for (const char* profile : {"keyed", "two", "ecs", "proc", "sso", "work"}) {
    Env env = common;
    env["AWS_PROFILE"] = profile;
    cases.push_back(env);
  }
  // Built apart from the loop because it needs the metadata service that the common settings
  // disable.
  Env ec2 = common;  // the endpoint from the profile, the token refused, the v1 form
  ec2["AWS_PROFILE"] = "ec2";
  // Must be removed, as the source looks at this variable before it reads the profile's endpoint.
  ec2.erase("AWS_EC2_METADATA_DISABLED");
  cases.push_back(ec2);
  // AWS_PROFILE stays unset, so the default profile with its keys is there to be beaten.
  Env web = common;  // web identity from the environment before the default profile's keys
  web["AWS_WEB_IDENTITY_TOKEN_FILE"] = dir_.Write("token", "web-token");
  web["AWS_ROLE_ARN"] = "arn:aws:iam::123456789012:role/web";
  web["AWS_ROLE_SESSION_NAME"] = "om-web";
  cases.push_back(web);

  nlohmann::json list = nlohmann::json::array();
  // Each environment turns into a JSON object of names and values, and the replies are matched to
  // the cases by position.
  for (const Env& env : cases) list.push_back(env);
  auto reference = testing::BotocoreCredentials(list.dump());
  ASSERT_FALSE(reference.err) << reference.err.message();
  auto want = nlohmann::json::parse(reference.value);
  // Has to hold before the loop indexes want by case number.
  ASSERT_EQ(want.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(nlohmann::json(cases[i]).dump());
    // A failure on the botocore side ends the test, so it cannot pass for agreement.
    ASSERT_FALSE(want[i].contains("error")) << want[i].dump();
    auto r = Resolve(cases[i]);
    ASSERT_FALSE(r.err) << r.err.message();
    // Key id and session token are compared; secrets and expiry times are not.
    EXPECT_EQ(r.value.AccessKeyID, want[i]["access_key"].get<std::string>());
    EXPECT_EQ(r.value.SessionToken, want[i]["token"].get<std::string>());
  }
}

}  // namespace
}  // namespace om::aws
