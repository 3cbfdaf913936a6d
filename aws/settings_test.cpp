// The shared settings and the endpoints they lead to, case by case against botocore reading the
// same environment and config file.
#include "aws/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "aws/endpoints.h"
#include "aws/testing/fakes.h"
#include "aws/testing/peers.h"

namespace om::aws {
namespace {

using ::testing::HasSubstr;

// A home with a config file; the environment of one case points at it.
class SettingsCase {
 public:
  // Writes the config text to a file of its own and fills in the variables that keep the machine's
  // real AWS files out of the test. The case's own variables go in first, and emplace leaves an
  // existing key alone, so a row that set HOME or AWS_CONFIG_FILE itself would keep its value.
  SettingsCase(std::map<std::string, std::string> env, const std::string& config) {
    static int serial = 0;
    // The counter gives each case in this process a different file, "aws-settings-1.config" for
    // the first, so that no case reads the text of an earlier one.
    path_ = ::testing::TempDir() + "/aws-settings-" + std::to_string(++serial) + ".config";
    // The temporary stream closes at the end of the statement, so the text is written out before
    // any load. Binary mode keeps "\n" as it is on platforms that would otherwise translate it.
    std::ofstream(path_, std::ios::binary) << config;
    env_ = std::move(env);
    env_.emplace("HOME", ::testing::TempDir() + "/no-such-home");
    env_.emplace("AWS_CONFIG_FILE", path_);
    env_.emplace("AWS_SHARED_CREDENTIALS_FILE", ::testing::TempDir() + "/no-such-credentials");
  }
  Getenv env() const { return testing::MapEnv(env_); }

 private:
  std::string path_;
  std::map<std::string, std::string> env_;
};

// Each row states the full outcome of one environment and config pair, not just the setting the
// row is about, so a value that leaks from one source into another shows up as well.
TEST(SettingsTest, EnvironmentOverProfileOverDefault) {
  // The default profile sets values that differ from the built-in defaults, and the full
  // environment row differs from the profile in turn, so each source can be told from the next.
  // Dual-stack is absent from the profile and comes from the environment alone. The second profile
  // has just a region, which lets the named-profile row show that nothing is inherited from
  // "[default]".
  const std::string profile =
      "[default]\nregion = eu-west-1\nuse_fips_endpoint = true\nretry_mode = legacy\n"
      "max_attempts = 7\nca_bundle = /etc/p.pem\nsts_regional_endpoints = legacy\n"
      "sdk_ua_app_id = from-profile\n[profile other]\nregion = ap-south-1\n";
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    std::string config;
    std::string region;
    bool fips, dualstack;
    RetryMode mode;
    // The result of Attempts(), not the raw setting: with no max_attempts given it follows the
    // mode, 3 for standard and 5 for legacy in the rows below.
    int attempts;
    std::string ca_bundle;
    StsEndpoints sts;
    std::string app_id;
  };
  // Booleans ignore case, so "TRUE" turns dual-stack on, while "yes" raises no error and counts as
  // false. An empty AWS_DEFAULT_REGION falls through to the profile's eu-west-1 instead of
  // blanking the region.
  const std::vector<Row> rows = {
      {"nothing configured",
       {},
       "",
       "",
       false,
       false,
       RetryMode::kStandard,
       3,
       "",
       StsEndpoints::kRegional,
       ""},
      {"the profile alone",
       {},
       profile,
       "eu-west-1",
       true,
       false,
       RetryMode::kLegacy,
       7,
       "/etc/p.pem",
       StsEndpoints::kLegacy,
       "from-profile"},
      {"the environment over the profile",
       {{"AWS_DEFAULT_REGION", "us-west-2"},
        {"AWS_USE_FIPS_ENDPOINT", "false"},
        {"AWS_USE_DUALSTACK_ENDPOINT", "TRUE"},
        {"AWS_RETRY_MODE", "adaptive"},
        {"AWS_MAX_ATTEMPTS", "2"},
        {"AWS_CA_BUNDLE", "/etc/e.pem"},
        {"AWS_STS_REGIONAL_ENDPOINTS", "regional"},
        {"AWS_SDK_UA_APP_ID", "from-env"}},
       profile,
       "us-west-2",
       false,
       true,
       RetryMode::kAdaptive,
       2,
       "/etc/e.pem",
       StsEndpoints::kRegional,
       "from-env"},
      {"AWS_REGION over AWS_DEFAULT_REGION",
       {{"AWS_REGION", "ca-central-1"}, {"AWS_DEFAULT_REGION", "us-west-2"}},
       profile,
       "ca-central-1",
       true,
       false,
       RetryMode::kLegacy,
       7,
       "/etc/p.pem",
       StsEndpoints::kLegacy,
       "from-profile"},
      {"an empty variable counts as unset",
       {{"AWS_RETRY_MODE", ""}, {"AWS_DEFAULT_REGION", ""}},
       profile,
       "eu-west-1",
       true,
       false,
       RetryMode::kLegacy,
       7,
       "/etc/p.pem",
       StsEndpoints::kLegacy,
       "from-profile"},
      {"the named profile",
       {{"AWS_PROFILE", "other"}},
       profile,
       "ap-south-1",
       false,
       false,
       RetryMode::kStandard,
       3,
       "",
       StsEndpoints::kRegional,
       ""},
      {"legacy mode's own default of attempts",
       {{"AWS_RETRY_MODE", "legacy"}},
       "",
       "",
       false,
       false,
       RetryMode::kLegacy,
       5,
       "",
       StsEndpoints::kRegional,
       ""},
      {"a boolean other than true is false",
       {{"AWS_USE_FIPS_ENDPOINT", "yes"}},
       "",
       "",
       false,
       false,
       RetryMode::kStandard,
       3,
       "",
       StsEndpoints::kRegional,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SettingsCase c(row.env, row.config);
    auto s = LoadAwsSettings(c.env());
    // A failed load ends the whole test here, since the fields would mean nothing; a wrong field
    // below marks its row and the loop goes on.
    ASSERT_FALSE(s.err) << s.err.message();
    EXPECT_EQ(s.value.region, row.region);
    EXPECT_EQ(s.value.use_fips_endpoint, row.fips);
    EXPECT_EQ(s.value.use_dualstack_endpoint, row.dualstack);
    EXPECT_EQ(s.value.retry_mode, row.mode);
    EXPECT_EQ(s.value.Attempts(), row.attempts);
    EXPECT_EQ(s.value.ca_bundle, row.ca_bundle);
    EXPECT_EQ(s.value.sts_regional_endpoints, row.sts);
    EXPECT_EQ(s.value.app_id, row.app_id);
  }
}

// Each message has to open with the variable, or with the profile and key, that supplied the
// refused value. Mode names are matched by exact case, so "Standard" is refused although the
// boolean "TRUE" is accepted above. Zero, negative and non-numeric attempts are refused alike.
TEST(SettingsTest, RefusedValuesNameWhereTheyCameFrom) {
  struct Row {
    std::map<std::string, std::string> env;
    std::string config;
    std::string error;
  };
  const std::vector<Row> rows = {
      {{{"AWS_RETRY_MODE", "fast"}},
       "",
       "AWS_RETRY_MODE: invalid retry mode \"fast\" (want standard, legacy or adaptive)"},
      {{},
       "[default]\nretry_mode = Standard\n",
       "profile \"default\" retry_mode: invalid retry mode \"Standard\""},
      {{{"AWS_MAX_ATTEMPTS", "0"}}, "", "AWS_MAX_ATTEMPTS: invalid max_attempts \"0\""},
      {{{"AWS_MAX_ATTEMPTS", "three"}}, "", "AWS_MAX_ATTEMPTS: invalid max_attempts \"three\""},
      {{{"AWS_PROFILE", "p"}},
       "[profile p]\nmax_attempts = -2\n",
       "profile \"p\" max_attempts: invalid max_attempts \"-2\""},
      {{{"AWS_STS_REGIONAL_ENDPOINTS", "global"}},
       "",
       "AWS_STS_REGIONAL_ENDPOINTS: invalid STS endpoint choice \"global\""},
      {{},
       "[default]\nservices = gone\n",
       "profile \"default\" names the services section \"gone\", which "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    SettingsCase c(row.env, row.config);
    auto s = LoadAwsSettings(c.env());
    // Only the beginning is pinned, so whatever follows it, such as the text after "which " in the
    // last row, can be reworded without touching the rows.
    EXPECT_THAT(s.err.message(), ::testing::StartsWith(row.error));
  }
}

TEST(SettingsTest, ServicesSectionsAreReadOnlyForTheProfilesOwnSection) {
  // Sub-section names are lower-cased (SSM is stored as ssm), a nested key other than endpoint_url
  // is passed over, and the comment line does not end the section. The profile does not point at
  // "[services theirs]", so the sts entry there must stay out.
  const std::string config =
      "[default]\nservices = mine\nendpoint_url = http://127.0.0.1:9\n"
      "[services mine]\n"
      "# a comment between sub-sections\n"
      "SSM =\n  endpoint_url = http://127.0.0.1:8\n  other = x\n"
      "docdb =\n  endpoint_url = http://127.0.0.1:7/\n"
      "[services theirs]\nsts =\n  endpoint_url = http://127.0.0.1:6\n";
  SettingsCase c({}, config);
  auto s = LoadAwsSettings(c.env());
  ASSERT_FALSE(s.err) << s.err.message();
  // Comparing the whole map also proves what is absent, namely sts and "other". The docdb URL
  // still has its final slash at this stage.
  EXPECT_EQ(s.value.services_endpoint_urls,
            (std::map<std::string, std::string>{{"docdb", "http://127.0.0.1:7/"},
                                                {"ssm", "http://127.0.0.1:8"}}));
  std::string source;
  // With no sts entry under "mine", the lookup falls back to the profile's general endpoint_url.
  // For ssm the entry under "mine" outranks the general one, and the source string tells which
  // place answered.
  EXPECT_EQ(ConfiguredEndpointUrl(s.value, c.env(), "sts", &source), "http://127.0.0.1:9");
  EXPECT_EQ(source, "profile \"default\" endpoint_url");
  EXPECT_EQ(ConfiguredEndpointUrl(s.value, c.env(), "ssm", &source), "http://127.0.0.1:8");
  EXPECT_EQ(source, "profile \"default\" services ssm endpoint_url");
}

// The cases botocore is asked about. Each names its region the way botocore reads it
// (AWS_DEFAULT_REGION or the profile).
std::vector<std::pair<std::map<std::string, std::string>, std::string>> BotocoreCases() {
  // Each pair holds the environment first and the config text second. Answers are matched to cases
  // by position, so a new case can go anywhere in the list.
  std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases;
  // Every partition, with and without FIPS and dual-stack.
  for (const char* region :
       {"us-east-1", "ap-east-1", "cn-north-1", "us-gov-west-1", "us-iso-east-1", "us-isob-east-1",
        "eusc-de-east-1", "aws-global", "us-east-1-fips", "fips-us-west-2"}) {
    // The last three names above are pseudo-regions rather than places, and two of them carry FIPS
    // in the name itself, so they meet the flag both off and on. Ten names by two by two settings
    // make forty cases.
    for (const char* fips : {"false", "true"}) {
      for (const char* dualstack : {"false", "true"}) {
        cases.push_back({{{"AWS_DEFAULT_REGION", region},
                          {"AWS_USE_FIPS_ENDPOINT", fips},
                          {"AWS_USE_DUALSTACK_ENDPOINT", dualstack}},
                         ""});
      }
    }
  }
  // Dual-stack is a variant botocore's older endpoint data lacks for these two partitions (it
  // refuses the client); FIPS alone is compared.
  for (const char* region : {"eu-isoe-west-1", "us-isof-south-1"}) {
    cases.push_back({{{"AWS_DEFAULT_REGION", region}, {"AWS_USE_FIPS_ENDPOINT", "true"}}, ""});
    cases.push_back({{{"AWS_DEFAULT_REGION", region}}, ""});
  }
  // The same from the profile, and the environment over it.
  cases.push_back({{}, "[default]\nregion = us-west-2\nuse_fips_endpoint = true\n"});
  // The variable switches off FIPS alone; dual-stack must still come from the profile, which shows
  // that the two flags are overridden one by one.
  cases.push_back({{{"AWS_USE_FIPS_ENDPOINT", "false"}},
                   "[default]\nregion = us-west-2\nuse_fips_endpoint = true\n"
                   "use_dualstack_endpoint = true\n"});
  // STS: legacy and regional, from the environment and the profile, in a region that had a
  // global endpoint and in one that never had.
  for (const char* region : {"us-west-2", "ap-east-1", "aws-global", "eu-north-1"}) {
    cases.push_back(
        {{{"AWS_DEFAULT_REGION", region}, {"AWS_STS_REGIONAL_ENDPOINTS", "legacy"}}, ""});
    cases.push_back(
        {{{"AWS_DEFAULT_REGION", region}}, "[default]\nsts_regional_endpoints = legacy\n"});
    // Here the variable has to undo the profile's choice, so a loader that looked at the profile
    // first would give the legacy answer and fail.
    cases.push_back({{{"AWS_DEFAULT_REGION", region}, {"AWS_STS_REGIONAL_ENDPOINTS", "regional"}},
                     "[default]\nsts_regional_endpoints = legacy\n"});
  }
  // Legacy STS and FIPS both bear on the STS host, so the pair is asked about together.
  cases.push_back({{{"AWS_DEFAULT_REGION", "us-west-2"},
                    {"AWS_STS_REGIONAL_ENDPOINTS", "legacy"},
                    {"AWS_USE_FIPS_ENDPOINT", "true"}},
                   ""});
  cases.push_back({{{"AWS_DEFAULT_REGION", "us-west-2"}, {"AWS_STS_REGIONAL_ENDPOINTS", "x"}}, ""});
  // Configured endpoints in every place, and their order.
  const std::string services =
      "[default]\nregion = eu-west-1\nservices = s\nendpoint_url = http://127.0.0.1:9\n"
      "[services s]\nssm =\n  endpoint_url = http://127.0.0.1:8\n"
      "docdb =\n  endpoint_url = http://127.0.0.1:7\n";
  // One profile that gives each service a different answer: ssm has port 8 and docdb port 7 from
  // the section, while sts is not listed there and is left with the general port 9.
  cases.push_back({{}, services});
  // Sets the general variable against the profile's per-service entries, so the answer shows which
  // of the two ranks higher.
  cases.push_back({{{"AWS_ENDPOINT_URL", "http://127.0.0.1:6"}}, services});
  // Two services have a variable of their own and ssm has none, so variables and profile entries
  // both have to be used within one case. The docdb URL ends in a slash to check that it is
  // dropped.
  cases.push_back({{{"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:5"},
                    {"AWS_ENDPOINT_URL_DOCDB", "https://127.0.0.1:4/"}},
                   services});
  cases.push_back(
      {{{"AWS_ENDPOINT_URL_RDS", "http://127.0.0.1:3"}}, "[default]\nregion = eu-west-1\n"});
  cases.push_back({{{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"},
                    {"AWS_ENDPOINT_URL", "http://127.0.0.1:6"}},
                   services});
  cases.push_back({{{"AWS_ENDPOINT_URL", "http://127.0.0.1:6"}},
                   services + "[profile x]\n"});  // an unrelated profile changes nothing
  cases.push_back({{{"AWS_ENDPOINT_URL", "http://127.0.0.1:6"}},
                   "[default]\nregion = eu-west-1\nignore_configured_endpoint_urls = true\n"});
  // The variable says "false" against the profile's "true", so AWS_ENDPOINT_URL counts again only
  // if the variable is the one obeyed.
  cases.push_back({{{"AWS_ENDPOINT_URL", "http://127.0.0.1:6"},
                    {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "false"}},
                   "[default]\nregion = eu-west-1\nignore_configured_endpoint_urls = true\n"});
  cases.push_back({{{"AWS_ENDPOINT_URL", "http://127.0.0.1:6"}, {"AWS_USE_FIPS_ENDPOINT", "true"}},
                   "[default]\nregion = eu-west-1\n"});
  cases.push_back({{}, "[default]\nregion = eu-west-1\nservices = gone\n"});
  // Retries and the CA bundle.
  for (const char* mode : {"standard", "legacy", "adaptive", "fast"}) {
    cases.push_back({{{"AWS_DEFAULT_REGION", "us-west-2"}, {"AWS_RETRY_MODE", mode}}, ""});
  }
  cases.push_back({{{"AWS_DEFAULT_REGION", "us-west-2"}},
                   "[default]\nretry_mode = adaptive\nmax_attempts = 9\n"});
  cases.push_back({{{"AWS_DEFAULT_REGION", "us-west-2"},
                    {"AWS_RETRY_MODE", "legacy"},
                    {"AWS_MAX_ATTEMPTS", "2"}},
                   "[default]\nretry_mode = adaptive\nmax_attempts = 9\n"});
  // The mode is named outright because the two sides have different defaults, and the number of
  // attempts should be the only thing that varies.
  for (const char* attempts : {"1", "0", "-1", "x"}) {
    cases.push_back({{{"AWS_DEFAULT_REGION", "us-west-2"},
                      {"AWS_RETRY_MODE", "standard"},
                      {"AWS_MAX_ATTEMPTS", attempts}},
                     ""});
  }
  cases.push_back({{{"AWS_DEFAULT_REGION", "us-west-2"}, {"AWS_CA_BUNDLE", "/etc/a.pem"}},
                   "[default]\nca_bundle = /etc/b.pem\n"});
  cases.push_back({{{"AWS_DEFAULT_REGION", "us-west-2"}}, "[default]\nca_bundle = /etc/b.pem\n"});
  return cases;
}

// Sends all cases to botocore in a single call, then loads and resolves each one here and compares
// service by service. A setting or endpoint refused on one side has to be refused on the other.
TEST(SettingsTest, EndpointsRetriesAndBundleAgreeWithBotocore) {
  const auto cases = BotocoreCases();
  nlohmann::json request = nlohmann::json::array();
  // The two inner pairs start with a string, so the JSON library builds an object with the members
  // "env" and "config" rather than a nested array.
  for (const auto& [env, config] : cases) request.push_back({{"env", env}, {"config", config}});
  auto reference = testing::BotocoreSettings(request.dump());
  // A platform where botocore cannot be asked skips the test; a failure of any other kind fails it
  // and prints the output that came back.
  if (reference.err.message() == testing::kBotocoreOnLinuxOnly)
    GTEST_SKIP() << reference.err.message();
  ASSERT_FALSE(reference.err) << reference.err.message() << "\n" << reference.value;
  const auto botocore = nlohmann::json::parse(reference.value);
  // Answer i belongs to case i, so a list of another length would pair answers with the wrong
  // cases or run past the end.
  ASSERT_EQ(botocore.size(), cases.size());

  const std::vector<std::pair<std::string, ServiceId>> services = {
      {"docdb", kDocdbService}, {"ssm", kSsmService}, {"sts", kStsService}};
  for (size_t i = 0; i < cases.size(); ++i) {
    SettingsCase c(cases[i].first, cases[i].second);
    const std::string trace = nlohmann::json(cases[i].first).dump() + " " + cases[i].second;
    SCOPED_TRACE(trace);
    auto settings = LoadAwsSettings(c.env());
    for (const auto& [name, service] : services) {
      SCOPED_TRACE(name);
      // The parsed document is const, and operator[] on a const object requires the key to exist,
      // so each answer must have an entry for docdb, ssm and sts, even if it holds just an error.
      const auto& want = botocore[i][name];
      if (want.contains("error")) {
        // botocore refuses the setting or the endpoint: so must we.
        Result<ServiceEndpoint> ours{{}, settings.err};
        // The refusal may come from either stage: a settings error is taken as it is, and the
        // endpoint is resolved only when loading succeeded. The wording is printed but not
        // compared.
        if (!settings.err)
          ours = ResolveServiceEndpoint(service, settings.value.region, settings.value, c.env());
        EXPECT_TRUE(ours.err) << "botocore: " << want["error"] << "; ours: " << ours.value.url;
        continue;
      }
      // Settings are loaded once per case, so an error there counts for all three services and
      // fails the case for one that botocore accepts.
      ASSERT_FALSE(settings.err) << settings.err.message();
      auto ours = ResolveServiceEndpoint(service, settings.value.region, settings.value, c.env());
      ASSERT_FALSE(ours.err) << ours.err.message();
      std::string url = want["url"];
      while (url.ends_with('/')) url.pop_back();
      EXPECT_EQ(ours.value.url, url);
      // Checked apart from the URL, since two answers with the same URL could still sign for
      // different regions.
      EXPECT_EQ(ours.value.signing_region, want["signing_region"].get<std::string>());
      // botocore's own default mode is legacy; ours is standard. Compared where configured.
      if (cases[i].first.contains("AWS_RETRY_MODE") ||
          cases[i].second.find("retry_mode") != std::string::npos) {
        EXPECT_EQ(std::string(RetryModeName(settings.value.retry_mode)),
                  want["retry_mode"].get<std::string>());
      }
      // A null means that botocore reports no number, and the count is then left uncompared; our
      // defaults of 3 and 5 are covered by the first test.
      if (!want["max_attempts"].is_null()) {
        EXPECT_EQ(settings.value.Attempts(), want["max_attempts"].get<int>());
      }
      // Compared in each accepted case, so a case without a bundle needs an empty string, not a
      // null, in the answer.
      EXPECT_EQ(settings.value.ca_bundle, want["ca_bundle"].get<std::string>());
    }
  }
}

}  // namespace
}  // namespace om::aws
