/*
 * Checks how the shared login values are hashed, how hosts that differ from the cluster are found,
 * and how the cluster's values are written to them. The hash links the two steps: the cluster's
 * digest is passed to the check, and the hosts it returns carry their current credentials, which
 * the write step needs in order to keep each host's own keys. The fake host service stores
 * credentials by host ID, records the calls and can be told to fail for one host.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "agents/om-docdb-control/monitor/cluster_monitor.h"
#include "agents/om-docdb-control/monitor/monitor_fakes_test.h"

namespace om::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::MonitorFixture;

// Takes a map, so it covers just the case where credentials exist; the null case is called
// directly below.
std::string Hash(const api::StringMap& m) {
  return clusterMonitorTestPeer::calculateCommonCredsHash(m);
}

TEST(CommonCredsHashTest, CoversExactlyTheFourSharedValues) {
  // No map gives an empty string, while an empty map gives a real 16-byte digest of zero lengths.
  // The two can therefore not compare equal.
  EXPECT_EQ(clusterMonitorTestPeer::calculateCommonCredsHash(std::nullopt), "");
  EXPECT_EQ(Hash({}).size(), 16u);

  // Only the shared keys count, and absent equals empty.
  EXPECT_EQ(Hash({{"user", "u"}, {"pass", "p"}}),
            Hash({{"user", "u"}, {"pass", "p"}, {"host", "h"}, {"port", "27017"}, {"arn", "a"}}));
  EXPECT_EQ(Hash({}), Hash({{"user", ""}, {"pass", ""}, {"sslEnabled", ""}, {"sslKey", ""}}));
  EXPECT_EQ(Hash({}), Hash({{"arn", "x"}, {"host", "h"}}));

  // Every shared value counts, and where it sits counts.
  const api::StringMap base{{"user", "u"}, {"pass", "p"}, {"sslEnabled", "true"}, {"sslKey", "k"}};
  // Each key is tried with a longer value and with no value, so dropping any one of them from the
  // digest fails here.
  for (const char* key : {"user", "pass", "sslEnabled", "sslKey"}) {
    api::StringMap changed = base;
    changed[key] += "x";
    EXPECT_NE(Hash(base), Hash(changed)) << key;
    api::StringMap removed = base;
    removed.erase(key);
    EXPECT_NE(Hash(base), Hash(removed)) << key;
  }
  // The same value under another key must change the digest, because the zero lengths of empty
  // values hold their places in the input.
  EXPECT_NE(Hash({{"user", "x"}}), Hash({{"pass", "x"}}));
  // Values that only run together alike must differ.
  EXPECT_NE(Hash({{"user", "ab"}, {"pass", "c"}}), Hash({{"user", "a"}, {"pass", "bc"}}));
  EXPECT_NE(Hash({{"sslEnabled", "true"}}), Hash({{"pass", "true"}}));
}

class CommonCredsTest : public ::testing::Test, public MonitorFixture {
 protected:
  // The record carries no credentials, as the check is expected to fetch them. Its name is "host"
  // plus the ID, which gives the "host1(u1)" seen in the log checks.
  api::Host Known(uint64_t id, const std::string& uuid) {
    return testing::HostRecord(id, uuid, "host" + std::to_string(id));
  }
};

TEST_F(CommonCredsTest, CheckReturnsHostsWhoseSharedPartDiffers) {
  // The ARN is not a shared key, so host 1 matches without it, and its own host and port do not
  // count either. Host 2 differs by its extra sslKey.
  const api::StringMap cluster{{"arn", kArn}, {"user", "u"}, {"pass", "p"}};
  hosts->creds[1] = {{"user", "u"}, {"pass", "p"}, {"host", "h1"}, {"port", "27017"}};
  hosts->creds[2] = {{"user", "u"}, {"pass", "p"}, {"sslKey", "k"}};
  hosts->creds[3] = {};  // nothing stored yet
  HostMap known{{"u1", Known(1, "u1")}, {"u2", Known(2, "u2")}, {"u3", Known(3, "u3")}};

  auto got = Make()->checkCommonCredentials(known, Hash(cluster));
  ASSERT_FALSE(got.err);
  ASSERT_EQ(got.value.size(), 2u);
  EXPECT_EQ(got.value.at("u2").Credentials, hosts->creds[2]);  // carries its current map
  // An empty map that was read stays an empty map and does not turn into null.
  EXPECT_EQ(got.value.at("u3").Credentials, api::StringMap{});
  EXPECT_THAT(hosts->cred_types, ::testing::Each("docdb"));
  EXPECT_FALSE(known.at("u2").Credentials);  // the caller's records are untouched
}

// An empty user hashes like a missing one, so the cluster's digest equals that of hosts 1 and 2,
// which hold no shared values.
TEST_F(CommonCredsTest, ClusterWithoutSharedValuesLeavesBareHostsAlone) {
  hosts->creds[1] = {{"host", "h1"}, {"port", "27017"}};
  hosts->creds[2] = {};
  // Host 3's credentials read back as null: no map, so no hash, which differs from every digest.
  auto got = Make()->checkCommonCredentials(
      {{"u1", Known(1, "u1")}, {"u2", Known(2, "u2")}, {"u3", Known(3, "u3")}},
      Hash({{"arn", kArn}, {"user", ""}}));
  ASSERT_FALSE(got.err);
  ASSERT_EQ(got.value.size(), 1u);
  EXPECT_EQ(got.value.at("u3").Credentials, std::nullopt);
}

TEST_F(CommonCredsTest, CheckStopsAtTheFirstHostItCannotRead) {
  hosts->get_creds_err[1] = Error::New("HTTP 500");
  LogCapture::Scope logs;
  auto got =
      Make()->checkCommonCredentials({{"u1", Known(1, "u1")}, {"u2", Known(2, "u2")}}, Hash({}));
  EXPECT_EQ(got.err.message(), "HTTP 500");
  // Host 2 is not asked after the failure, which relies on u1 being visited first.
  EXPECT_THAT(hosts->get_creds_calls, ElementsAre(1u));
  EXPECT_TRUE(logs->Has("[WARN] pid["));
  EXPECT_TRUE(logs->Has("Failed retrieving credentials for host host1(u1): HTTP 500"));
}

TEST_F(CommonCredsTest, SetCopiesSharedKeysRemovesMissingOnesAndKeepsTheRest) {
  // An empty pass is present and gets copied as empty, while the missing sslKey is erased from the
  // host. The ARN is not shared and must not reach the hosts.
  const api::StringMap cluster{{"arn", kArn}, {"user", "u"}, {"pass", ""}, {"sslEnabled", "true"}};
  api::Host h1 = Known(1, "u1");
  h1.Credentials = api::StringMap{
      {"user", "old"}, {"pass", "old"}, {"sslKey", "k"}, {"host", "h1"}, {"port", "27017"}};
  api::Host h2 = Known(2, "u2");  // no map at all

  LogCapture::Scope logs;
  EXPECT_FALSE(Make()->setCommonCredentials({{"u1", h1}, {"u2", h2}}, cluster));
  EXPECT_EQ(
      hosts->creds[1],
      (api::StringMap{
          {"user", "u"}, {"pass", ""}, {"sslEnabled", "true"}, {"host", "h1"}, {"port", "27017"}}));
  // Starting from no map, host 2 ends up with exactly the cluster's shared values.
  EXPECT_EQ(hosts->creds[2], (api::StringMap{{"user", "u"}, {"pass", ""}, {"sslEnabled", "true"}}));
  EXPECT_TRUE(logs->Has("Successfully updated common credentials for host host1(u1)"));
  EXPECT_TRUE(logs->Has("Successfully updated common credentials for host host2(u2)"));
  EXPECT_THAT(hosts->cred_types, ::testing::Each("docdb"));
}

TEST_F(CommonCredsTest, SetStopsAtTheFirstHostItCannotWrite) {
  hosts->set_creds_err[1] = Error::New("HTTP 403");
  LogCapture::Scope logs;
  Error err = Make()->setCommonCredentials({{"u1", Known(1, "u1")}, {"u2", Known(2, "u2")}},
                                           {{"user", "u"}, {"pass", "top-secret"}});
  EXPECT_EQ(err.message(), "HTTP 403");
  // The one recorded call is the refused write to host 1; host 2 is left unchanged.
  EXPECT_EQ(hosts->set_creds_calls.size(), 1u);
  EXPECT_TRUE(logs->Has("Failed setting credentials for host host1(u1): HTTP 403"));
  EXPECT_FALSE(logs->Has("Successfully"));
  // The failure message names the host and the error, but must not reveal the password being
  // written.
  EXPECT_FALSE(logs->Has("top-secret"));
  EXPECT_THAT(state->Calls(), IsEmpty());  // the loop decides the health state
}

}  // namespace
}  // namespace om::agent
