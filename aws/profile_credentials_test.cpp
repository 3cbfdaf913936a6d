/*
 * Runs the profile source against a temporary config file, a fake STS in process and a clock the
 * tests move by hand. Get sends a profile through the whole default chain, while some tests call
 * NewProfileSource directly to leave out the sources that come before it. The fake names each key
 * it issues after the role and the number of the call and notes whose key signed the call, so a
 * test can read the order of the hops from those two strings.
 */
#include "aws/profile_credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "aws/client.h"
#include "aws/sigv4.h"
#include "aws/testing/fakes.h"
#include "xnet/testing/peers.h"

namespace om::aws {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Env = std::map<std::string, std::string>;

// For the example below, the pieces are 2024, 01, 15, 10, 30 and 00, with position 8 skipped
// because it holds the T; the result is 2024-01-15T10:30:00Z.
std::string Iso8601(TimePoint t) {
  std::string d = FormatAmzDate(t);  // 20240115T103000Z
  return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + "T" + d.substr(9, 2) + ":" +
         d.substr(11, 2) + ":" + d.substr(13, 2) + "Z";
}

// Returns the value still percent-encoded, and an empty string both for an absent key and for an
// empty value. Matching the key with its "=" keeps RoleArn from matching a longer name that starts
// with it.
std::string FormValue(const std::string& body, const std::string& key) {
  // After the last pair `start` becomes size + 1, which ends the loop; an empty body gets one pass
  // and finds nothing.
  for (size_t start = 0; start <= body.size();) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(start, end - start);
    if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
    start = end + 1;
  }
  return {};
}

// STS in process: each AssumeRole answers with credentials named after the role and numbered,
// valid for an hour of the test's clock, and records which key signed the call.
class FakeSts {
 public:
  struct Call {
    std::string role, signer, body;
  };
  explicit FakeSts(TimePoint* now) : now_(now) {}
  Transport AsTransport() {
    // The transport keeps a pointer to this object, which must stay in place as long as the
    // transport is used. Calls are recorded without a lock, so they must not overlap.
    return [this](const xnet::Request& req, Duration) -> Result<xnet::Response> {
      std::string auth = req.headers.Get("Authorization");
      size_t at = auth.find("Credential=");
      // "Credential=" has 11 characters, and the key id runs from there to the next slash:
      // Credential=AKIDBASE/... gives AKIDBASE.
      std::string signer =
          at == std::string::npos ? "" : auth.substr(at + 11, auth.find('/', at) - at - 11);
      std::string role = FormValue(req.body, "RoleArn");
      // The slash in the role's ARN arrives encoded as %2F, so role%2FONE gives ONE.
      role = role.substr(role.rfind("%2F") + 3);
      calls.push_back({role, signer, req.body});
      xnet::Response r;
      r.status_code = 200;
      // The call is already recorded, so the numbers start at 1: a first call for ONE gives
      // ASIAONE1.
      r.body = "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ASIA" + role +
               std::to_string(calls.size()) + "</AccessKeyId><SecretAccessKey>s</SecretAccessKey>" +
               "<SessionToken>t</SessionToken><Expiration>" + Iso8601(*now_ + 1h) +
               "</Expiration></Credentials></AssumeRoleResult></AssumeRoleResponse>";
      return {std::move(r), {}};
    };
  }
  std::vector<Call> calls;

 private:
  TimePoint* now_;
};

class ProfileTest : public ::testing::Test {
 protected:
  // The profile's credentials through the whole chain, with STS in process.
  Result<Credentials> Get(const std::string& profile, const std::string& config, Env env = {}) {
    // These replace whatever the test passes and keep it off the user's own files and off the
    // metadata service. The credentials file is named but not written here, so the settings come
    // from the config. AWS_PROFILE makes the name explicit, which turns a profile without
    // credentials into an error.
    env["AWS_CONFIG_FILE"] = dir_.File("config");
    env["AWS_SHARED_CREDENTIALS_FILE"] = dir_.File("credentials");
    env["AWS_PROFILE"] = profile;
    env["AWS_EC2_METADATA_DISABLED"] = "true";
    env["AWS_REGION"] = "eu-west-1";
    dir_.Write("config", config);
    // Kept in a member so that a test can move the clock and ask the same provider again.
    provider_ = NewDefaultCredentialsProvider(Options(env));
    return provider_->Get();
  }
  ChainOptions Options(Env env) {
    ChainOptions o;
    o.env = testing::MapEnv(std::move(env));
    o.transport = sts_.AsTransport();
    // Reads now_ at each call, so moving now_ moves the provider's clock and the fake's expiry
    // times together.
    o.clock = [this] { return now_; };
    o.sleep = [](Duration) {};
    return o;
  }

  TimePoint now_ = std::chrono::system_clock::now();
  FakeSts sts_{&now_};
  xnet::testing::TempDir dir_;
  // Declared last, so it is destroyed before the clock and the STS that its options point to.
  std::shared_ptr<CredentialsProvider> provider_;
};

// Profile three takes its keys from two, two from one and one from base, the only profile that
// holds keys. Only two sets a session name, an external id and a duration, so a test can tell
// whether they leak into another hop.
constexpr char kChain[] = R"([profile base]
aws_access_key_id = AKIDBASE
aws_secret_access_key = base-secret

[profile one]
role_arn = arn:aws:iam::111111111111:role/ONE
source_profile = base

[profile two]
role_arn = arn:aws:iam::222222222222:role/TWO
source_profile = one
role_session_name = om-two
external_id = ext-42
duration_seconds = 1800

[profile three]
role_arn = arn:aws:iam::333333333333:role/THREE
source_profile = two
)";

TEST_F(ProfileTest, RoleChainAssumesEachHopWithThePreviousHopsKeys) {
  auto r = Get("three", kChain);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.AccessKeyID, "ASIATHREE3");
  EXPECT_EQ(r.value.Source, "assume role (profile three)");
  ASSERT_EQ(sts_.calls.size(), 3u);
  // The calls go from the bottom up: base's key signs for ONE, the key issued for ONE signs for
  // TWO, and that one signs for THREE.
  EXPECT_EQ(sts_.calls[0].role + " by " + sts_.calls[0].signer, "ONE by AKIDBASE");
  EXPECT_EQ(sts_.calls[1].role + " by " + sts_.calls[1].signer, "TWO by ASIAONE1");
  EXPECT_EQ(sts_.calls[2].role + " by " + sts_.calls[2].signer, "THREE by ASIATWO2");
  // The hop's own settings go with its call only.
  EXPECT_EQ(FormValue(sts_.calls[1].body, "RoleSessionName"), "om-two");
  EXPECT_EQ(FormValue(sts_.calls[1].body, "ExternalId"), "ext-42");
  EXPECT_EQ(FormValue(sts_.calls[1].body, "DurationSeconds"), "1800");
  EXPECT_THAT(FormValue(sts_.calls[2].body, "RoleSessionName"), HasSubstr("om-docdb-control-"));
  EXPECT_EQ(FormValue(sts_.calls[2].body, "ExternalId"), "");
}

TEST_F(ProfileTest, ChainRenewsFromItsSourceAndConcurrentCallersShareIt) {
  ASSERT_FALSE(Get("two", kChain).err);
  ASSERT_EQ(sts_.calls.size(), 2u);
  // The keys last an hour. After 50 minutes 10 are left, and after 56 only 4 are, which is inside
  // the five-minute window.
  now_ += 50min;
  EXPECT_EQ(provider_->Get().value.AccessKeyID, "ASIATWO2");  // still fresh: no call
  EXPECT_EQ(sts_.calls.size(), 2u);
  // Within five minutes of the expiry: the hop is renewed first, then the role with its new keys,
  // once for all the callers.
  now_ += 6min;
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    // The numbers go on from the first two calls, so the renewed hop is ASIAONE3 and the renewed
    // role ASIATWO4; a second renewal by another caller would show a higher number.
    callers.emplace_back([&] { EXPECT_EQ(provider_->Get().value.AccessKeyID, "ASIATWO4"); });
  }
  for (auto& t : callers) t.join();
  ASSERT_EQ(sts_.calls.size(), 4u);
  EXPECT_EQ(sts_.calls[2].role + " by " + sts_.calls[2].signer, "ONE by AKIDBASE");
  EXPECT_EQ(sts_.calls[3].role + " by " + sts_.calls[3].signer, "TWO by ASIAONE3");
}

TEST_F(ProfileTest, ProfileWithKeysAndARoleAssumesTheRole) {
  // Keys beside role_arn and source_profile: the role is assumed, with the source's keys, or with
  // the profile's own when it names itself.
  const std::string config = R"([profile base]
aws_access_key_id = AKIDBASE
aws_secret_access_key = base-secret

[profile keyed]
aws_access_key_id = AKIDKEYED
aws_secret_access_key = keyed-secret
role_arn = arn:aws:iam::111111111111:role/KEYED
source_profile = base

[profile self]
aws_access_key_id = AKIDSELF
aws_secret_access_key = self-secret
role_arn = arn:aws:iam::111111111111:role/SELF
source_profile = self

[profile viakeyed]
role_arn = arn:aws:iam::111111111111:role/TOP
source_profile = keyed
)";
  struct Row {
    std::string profile, key, calls;
  };
  for (const Row& row : std::vector<Row>{
           {"keyed", "ASIAKEYED1", "KEYED by AKIDBASE;"},
           {"self", "ASIASELF1", "SELF by AKIDSELF;"},
           // A source profile with keys gives its keys: its own role is not followed.
           {"viakeyed", "ASIATOP1", "TOP by AKIDKEYED;"},
       }) {
    SCOPED_TRACE(row.profile);
    // Clearing also restarts the numbers, so the key in each row ends in 1.
    sts_.calls.clear();
    auto r = Get(row.profile, config);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value.AccessKeyID, row.key);
    std::string calls;
    for (const auto& c : sts_.calls) calls += c.role + " by " + c.signer + ";";
    EXPECT_EQ(calls, row.calls);
  }
}

TEST_F(ProfileTest, CredentialSourceNamesWhereTheRolesKeysComeFrom) {
  const std::string config = R"([profile env]
role_arn = arn:aws:iam::111111111111:role/FROMENV
credential_source = Environment
)";
  auto r = Get("env", config, {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "e"}});
  // In the whole chain the environment's keys come before any profile, as in the SDKs...
  EXPECT_EQ(r.value.AccessKeyID, "AKIDENV");
  EXPECT_TRUE(sts_.calls.empty());
  // ...and the profile on its own assumes its role with them.
  dir_.Write("config", config);
  ChainOptions o = Options({{"AWS_CONFIG_FILE", dir_.File("config")},
                            {"AWS_PROFILE", "env"},
                            {"AWS_REGION", "eu-west-1"},
                            {"AWS_ACCESS_KEY_ID", "AKIDENV"},
                            {"AWS_SECRET_ACCESS_KEY", "e"}});
  auto direct = NewProfileSource(o)->Retrieve();
  ASSERT_FALSE(direct.err) << direct.err.message();
  EXPECT_EQ(direct.value.creds->AccessKeyID, "ASIAFROMENV1");
  EXPECT_EQ(sts_.calls.at(0).signer, "AKIDENV");
}

// The profiles below break one rule or another of the resolver. The loop between a and b is
// reported under b, whose source_profile closes it, although a was asked for. The secret in base
// must not show in a message, even where base is the source.
TEST_F(ProfileTest, ErrorsNameTheProfile) {
  const std::string config = R"([profile base]
aws_access_key_id = AKIDBASE
aws_secret_access_key = base-secret

[profile nosource]
role_arn = arn:aws:iam::1:role/r
source_profile = absent

[profile a]
role_arn = arn:aws:iam::1:role/a
source_profile = b

[profile b]
role_arn = arn:aws:iam::1:role/b
source_profile = a

[profile selfnokeys]
role_arn = arn:aws:iam::1:role/s
source_profile = selfnokeys

[profile both]
role_arn = arn:aws:iam::1:role/r
source_profile = base
credential_source = Environment

[profile neither]
role_arn = arn:aws:iam::1:role/r

[profile badsource]
role_arn = arn:aws:iam::1:role/r
credential_source = Ec2Metadata

[profile mfa]
role_arn = arn:aws:iam::1:role/r
source_profile = base
mfa_serial = arn:aws:iam::1:mfa/me

[profile halfkeys]
aws_access_key_id = AKIDHALF

[profile empty]
region = eu-west-1

[profile viaempty]
role_arn = arn:aws:iam::1:role/r
source_profile = empty

[profile sso]
sso_session = missing-session
sso_account_id = 1
sso_role_name = r
)";
  struct Row {
    std::string profile, error;
  };
  for (const Row& row : std::vector<Row>{
           {"nosource", "profile \"nosource\": its source_profile \"absent\" does not exist"},
           {"a", "profile \"b\": source_profile loop a -> b -> a"},
           {"selfnokeys", "profile \"selfnokeys\": source_profile loop selfnokeys -> selfnokeys"},
           {"both", "profile \"both\" has both source_profile and credential_source"},
           {"neither",
            "profile \"neither\" has role_arn but neither source_profile nor "
            "credential_source"},
           {"badsource", "profile \"badsource\": credential_source \"Ec2Metadata\" is not one of"},
           {"mfa", "profile \"mfa\" asks for an MFA code (mfa_serial)"},
           {"halfkeys", "profile \"halfkeys\" has only one of aws_access_key_id and"},
           {"empty", "profile \"empty\" holds no credentials"},
           {"viaempty", "profile \"viaempty\": its source_profile \"empty\" holds no credentials"},
           {"sso", "profile \"sso\": its sso_session \"missing-session\" has no [sso-session"},
       }) {
    SCOPED_TRACE(row.profile);
    auto r = Get(row.profile, config);
    EXPECT_THAT(r.err.message(), HasSubstr(row.error));
    EXPECT_THAT(r.err.message(), Not(HasSubstr("base-secret")));
  }
  // These errors come up while the chain of sources is being built, before a role is assumed.
  EXPECT_TRUE(sts_.calls.empty());
}

TEST_F(ProfileTest, StsRefusalNamesTheProfileAndRole) {
  testing::FakeTransport refusing;
  refusing.Reply(403,
                 "<ErrorResponse><Error><Code>AccessDenied</Code><Message>not allowed</Message>"
                 "</Error></ErrorResponse>");
  dir_.Write("config", kChain);
  ChainOptions o = Options({{"AWS_CONFIG_FILE", dir_.File("config")},
                            {"AWS_PROFILE", "one"},
                            {"AWS_REGION", "eu-west-1"}});
  o.transport = refusing.AsTransport();
  auto r = NewProfileSource(o)->Retrieve();
  EXPECT_EQ(r.err.message(),
            "profile one: role arn:aws:iam::111111111111:role/ONE: AssumeRole: api error "
            "AccessDenied: not allowed");
  // A single request shows that the refusal was not tried again.
  ASSERT_EQ(refusing.requests.size(), 1u);
  EXPECT_EQ(refusing.requests[0].url, "https://sts.eu-west-1.amazonaws.com/");
  EXPECT_THAT(refusing.requests[0].headers.Get("Authorization"), HasSubstr("Credential=AKIDBASE/"));
  // The credential scope of a SigV4 signature names the region and the service after the key id
  // and the date, and must agree with the regional endpoint above.
  EXPECT_THAT(refusing.requests[0].headers.Get("Authorization"), HasSubstr("/eu-west-1/sts/"));
}

}  // namespace
}  // namespace om::aws
