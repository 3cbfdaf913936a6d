/*
 * Runs the cluster report methods against the fixture's fakes and checks what lands on the event,
 * variable and tag queues. A typical test fills a cluster record or the fake service's tags, calls
 * one method directly, then drains the matching queue and compares the content. Draining empties
 * the queue, so a later count in the same test covers just what was sent since. Log checks need
 * their capture scope opened before the call they observe.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agents/om-docdb-control/monitor/cluster_monitor.h"
#include "agents/om-docdb-control/monitor/monitor_fakes_test.h"

namespace om::agent {
namespace {

using testing::Drain;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::MonitorFixture;

// GoogleTest builds a new object for each test, so queues, fake service and recorded calls kept in
// the fixture start afresh every time.
class ClusterReportTest : public ::testing::Test, public MonitorFixture {
 protected:
  // A monitor whose DocumentDB service is the fixture's, as after a first tick.
  std::unique_ptr<clusterMonitorTestPeer> MakeWithService() {
    auto d = Deps();
    // sendClusterTags reaches AWS through this field, so it must be set before the peer is built
    // from the deps.
    d.docdb = Docdb();
    return std::make_unique<clusterMonitorTestPeer>(d);
  }
};

// Covers the not-ready list, then values outside it.
TEST_F(ClusterReportTest, ReadinessFollowsTheStatus) {
  auto m = Make();
  EXPECT_FALSE(m->checkClusterStatus(nullptr, nullptr));
  for (const char* s : {"creating", "deleting", "renaming", "modifying", "migration-failed",
                        "inaccessible-encryption-credentials"}) {
    auto c = Cluster(s);
    EXPECT_FALSE(m->checkClusterStatus(&c, nullptr)) << s;
  }
  // "Modifying" differs from a listed status only in case, and "" and "upgrading" are not listed,
  // so all of these count as ready.
  for (const char* s : {"available", "backing-up", "", "Modifying", "upgrading"}) {
    auto c = Cluster(s);
    EXPECT_TRUE(m->checkClusterStatus(&c, nullptr)) << s;
  }
  // A record without a status reads as "", which is ready, whereas the null record above is not.
  aws::DBCluster no_status;
  EXPECT_TRUE(m->checkClusterStatus(&no_status, nullptr));
  EXPECT_EQ(events->Len(), 0u);  // never an event without a previous record
}

TEST_F(ClusterReportTest, StatusChangeIsLoggedAndQueuedOnce) {
  auto prev = Cluster("available"), cur = Cluster("backing-up");
  LogCapture::Scope logs;
  auto m = Make();
  EXPECT_TRUE(m->checkClusterStatus(&cur, &prev));
  // Passing the same record as current and previous is a tick without a change; it must add
  // neither a log line nor an event.
  EXPECT_TRUE(m->checkClusterStatus(&cur, &cur));
  EXPECT_TRUE(logs->Has("[INFO] pid["));
  EXPECT_EQ(logs->Count("Cluster status changed from available to backing-up\n"), 1);
  auto sent = Drain(*events);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Host, kClusterID);
  EXPECT_EQ(sent[0].Type, "DocumentDB cluster status changed");
  EXPECT_EQ(sent[0].Level, "info");
  EXPECT_EQ(sent[0].Message, "Cluster status changed from available to backing-up");
  // Start and UUID are the fixed values of the fixture's clock and id source, which the next test
  // takes away.
  EXPECT_EQ(sent[0].Start, 1700000000u);
  EXPECT_EQ(sent[0].UUID, "0123456789abcdef0123456789abcdef");

  // An absent status reads as empty.
  aws::DBCluster none;
  EXPECT_TRUE(m->checkClusterStatus(&none, &cur));
  EXPECT_TRUE(logs->Has("Cluster status changed from backing-up to \n"));
  // The earlier drain removed the first event, so the one counted here comes from the change to an
  // empty status.
  EXPECT_EQ(Drain(*events).size(), 1u);
}

TEST_F(ClusterReportTest, DefaultEventIdentityAndClockAreFilled) {
  auto deps = Deps();
  // With no clock or id source injected, event() has to fall back on the system clock and generate
  // its own id.
  deps.now = nullptr;
  deps.new_id = nullptr;
  clusterMonitorTestPeer m(deps);
  // Taken in whole seconds before the event is made, so Start may equal it but not be smaller.
  auto before = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  api::Event e = m.event(5, "t", "info", "msg");
  EXPECT_GE(e.Start, before);
  EXPECT_THAT(e.UUID, ::testing::MatchesRegex("[0-9a-f]{32}"));
  // A second event with the same arguments must still get a new id.
  EXPECT_NE(m.event(5, "t", "info", "msg").UUID, e.UUID);
  EXPECT_EQ(e.Host, 5u);
}

TEST_F(ClusterReportTest, VariablesCoverEveryFieldInItsTextForm) {
  using namespace std::chrono;
  aws::DBCluster c;
  c.BackupRetentionPeriod = 7;
  // The 999 milliseconds show that the text form truncates: the expected time ends in 07Z, not
  // 08Z.
  c.ClusterCreateTime =
      sys_days{year{2023} / 3 / 9} + hours{8} + minutes{5} + seconds{7} + milliseconds{999};
  c.DBClusterArn = kArn;
  c.DBClusterIdentifier = "prod";
  c.DBClusterParameterGroup = "default.docdb5.0";
  c.DBSubnetGroup = "default";
  c.DbClusterResourceId = "cluster-ABC";
  c.DeletionProtection = true;
  c.Endpoint = "prod.cluster.example";
  c.Engine = "docdb";
  c.EngineVersion = "5.0.0";
  c.HostedZoneId = "Z2SUY0A1719RZT";
  c.MasterUsername = "admin";
  c.MultiAZ = false;
  c.Port = 27017;
  c.ReaderEndpoint = "prod.cluster-ro.example";
  c.Status = "available";
  c.StorageEncrypted = true;
  // One entry per case: a reader, a null member that is skipped, the writer, and a member without
  // an identifier whose stray separator must be trimmed from the list.
  c.DBClusterMembers = {aws::DBClusterMember{"prod-a", false}, std::nullopt,
                        aws::DBClusterMember{"prod-b", true},
                        aws::DBClusterMember{std::nullopt, {}}};

  Make()->sendClusterVars(&c);
  auto sent = Drain(*vars);
  ASSERT_EQ(sent.size(), 1u);
  // Comparing the whole map also catches an extra or renamed variable. LatestRestorableTime was
  // left unset above, hence its year 1 value.
  EXPECT_EQ(sent[0], (api::StringMap{
                         {"docdb.BackupRetentionPeriod", "7"},
                         {"docdb.ClusterCreateTime", "2023-03-09T08:05:07Z"},
                         {"docdb.DBClusterArn", kArn},
                         {"docdb.DBClusterIdentifier", "prod"},
                         {"docdb.DBClusterParameterGroup", "default.docdb5.0"},
                         {"docdb.DBSubnetGroup", "default"},
                         {"docdb.DbClusterResourceId", "cluster-ABC"},
                         {"docdb.DeletionProtection", "true"},
                         {"docdb.Endpoint", "prod.cluster.example"},
                         {"docdb.Engine", "docdb"},
                         {"docdb.EngineVersion", "5.0.0"},
                         {"docdb.HostedZoneId", "Z2SUY0A1719RZT"},
                         {"docdb.LatestRestorableTime", "0001-01-01T00:00:00Z"},
                         {"docdb.MasterUsername", "admin"},
                         {"docdb.MultiAZ", "false"},
                         {"docdb.Port", "27017"},
                         {"docdb.ReaderEndpoint", "prod.cluster-ro.example"},
                         {"docdb.Status", "available"},
                         {"docdb.StorageEncrypted", "true"},
                         {"docdb.DBClusterMembers", "prod-a, prod-b"},
                         {"docdb.DBClusterWriter", "prod-b"},
                     }));
}

TEST_F(ClusterReportTest, AbsentFieldsTakeTheirZeroFormsAndNoWriterMeansNoWriterVariable) {
  aws::DBCluster c;
  c.DBClusterMembers = {aws::DBClusterMember{"a", false}, aws::DBClusterMember{"b", std::nullopt}};
  auto m = Make();
  m->sendClusterVars(&c);
  // A null cluster sends nothing, so the queue still holds one map.
  m->sendClusterVars(nullptr);
  auto sent = Drain(*vars);
  ASSERT_EQ(sent.size(), 1u);
  const api::StringMap& v = sent[0];
  // The 19 fixed variables plus the member list; a writer would make it 21.
  EXPECT_EQ(v.size(), 20u);
  EXPECT_FALSE(v.contains("docdb.DBClusterWriter"));
  EXPECT_EQ(v.at("docdb.DBClusterMembers"), "a, b");
  EXPECT_EQ(v.at("docdb.ClusterCreateTime"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(v.at("docdb.BackupRetentionPeriod"), "0");
  EXPECT_EQ(v.at("docdb.Port"), "0");
  EXPECT_EQ(v.at("docdb.MultiAZ"), "false");
  EXPECT_EQ(v.at("docdb.Engine"), "");
}

TEST_F(ClusterReportTest, TagsPassThePatternOrAreSkipped) {
  // Two of the ten tags pass. The others fail on a space in the value or key, an empty value, an
  // empty key, a second "=", a trailing newline, a non-ASCII letter, and an absent key, which
  // reads as empty and gives "=v".
  Docdb()->tags = {
      {"Name", "prod-db"}, {"team", "data platform"}, {"cost center", "42"}, {"empty", ""},
      {"", "novalue"},     {"a.b,c:d_e#f-g", "X-1"},  {"k", "v=w"},          {"k", "v\n"},
      {"k\xc3\xa4", "v"},  {std::nullopt, "v"}};
  LogCapture::Scope logs;
  MakeWithService()->sendClusterTags(Cluster("available"));
  // The listing is asked for once, by the cluster's ARN.
  EXPECT_THAT(Docdb()->tag_calls, ElementsAre(kArn));
  auto sent = Drain(*tags);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].Additions);
  EXPECT_THAT(*sent[0].Additions,
              ElementsAre(api::Tag{"Name", "prod-db"}, api::Tag{"a.b,c:d_e#f-g", "X-1"}));
  EXPECT_FALSE(sent[0].Removals);
  EXPECT_TRUE(logs->Has("tag team=data platform skipped"));
  EXPECT_TRUE(logs->Has("tag cost center=42 skipped"));
  EXPECT_TRUE(logs->Has("tag empty= skipped"));
  EXPECT_EQ(logs->Count(" skipped"), 9);  // eight tags and the total
  EXPECT_TRUE(logs->Has("Total tag(s) skipped: 8"));
}

// Covers both ways to end up without additions: the single tag is rejected, and then there are no
// tags to list. Each call still queues one payload.
TEST_F(ClusterReportTest, PayloadIsSentEvenWithoutTags) {
  Docdb()->tags = {{"bad tag", "x"}};
  MakeWithService()->sendClusterTags(Cluster("available"));
  Docdb()->tags.clear();
  // Opened after the first call, whose rejected tag does log a total, so the check below sees the
  // second call alone.
  LogCapture::Scope logs;
  MakeWithService()->sendClusterTags(Cluster("available"));
  auto sent = Drain(*tags);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& p : sent) {
    EXPECT_FALSE(p.Additions);
    EXPECT_FALSE(p.Removals);
  }
  EXPECT_FALSE(logs->Has("Total tag(s) skipped"));
}

TEST_F(ClusterReportTest, TagListingFailureSendsNothing) {
  Docdb()->tags_err = Error::New("AccessDenied");
  LogCapture::Scope logs;
  MakeWithService()->sendClusterTags(Cluster("available"));
  EXPECT_THAT(Drain(*tags), IsEmpty());
  // The failure is reported to the health state once, although the tick is allowed to go on.
  EXPECT_THAT(state->Calls(), ElementsAre("Error"));
  EXPECT_TRUE(logs->Has("Failed to list DocumentDB cluster tags: AccessDenied"));

  // Without a tag source AWS is not even asked.
  auto d = Deps();
  d.docdb = Docdb();
  d.tags = nullptr;
  // Cleared so that a call recorded by the first half cannot be mistaken for one made here.
  Docdb()->tag_calls.clear();
  clusterMonitorTestPeer(d).sendClusterTags(Cluster("available"));
  EXPECT_THAT(Docdb()->tag_calls, IsEmpty());
}

}  // namespace
}  // namespace om::agent
