/*
 * Checks the cluster monitor's loop from start to the end of its tick queue, with a fixture in
 * place of the hosts service, AWS, the health state and the senders' queues. Tests that need one
 * step at a time call start once and then tick on the same loop state, because the credential
 * hash, the owed copy, the last cluster record and the ARN carry over between ticks. Tests of how
 * the monitor ends call MonitorCluster with ticks queued beforehand. Between ticks a test edits
 * the fixture's data, then reads the recorded calls, log lines and queue contents to see which
 * steps ran.
 */
#include "agents/om-docdb-control/monitor/cluster_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agents/om-docdb-control/monitor/monitor_fakes_test.h"

namespace om::agent {
namespace {

using testing::Drain;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::MonitorFixture;

// The fixture is a plain base class, so a table test can also build a separate MonitorFixture for
// each case, where state left by one case would spoil the next.
class ClusterMonitorTest : public ::testing::Test, public MonitorFixture {
 protected:
  // Runs `n` ticks on one monitor after a successful start; stops at the first that ends it.
  int RunTicks(clusterMonitorTestPeer& m, loopState& loop, int n) {
    // A tick that ends the monitor is not counted, so a result equal to n proves that the monitor
    // outlived all n ticks. A tick that merely ended early still counts.
    int ran = 0;
    while (ran < n && m.tick(loop)) ++ran;
    return ran;
  }
  // Hands out the stored map itself, so a write through it is what the next tick reads as the
  // cluster host's credentials.
  api::StringMap& ClusterCreds() { return hosts->creds[kClusterID]; }
};

// The digests are spelled out because hosts are registered under them: if the hashed text changed
// form, no known host would match its instance, and a tick would register every instance anew and
// delete every known host.
TEST(InstanceIdentityTest, IsMd5HexOfClusterHostAndInstanceArn) {
  EXPECT_EQ(InstanceIdentity(42, "arn:aws:rds:us-east-1:123456789012:db:prod-1"),
            "d3d5e4244a64dd4a188fec31884f3121");
  // An empty ARN gets no special treatment; the digest is taken over "docdb/42/".
  EXPECT_EQ(InstanceIdentity(42, ""), "bf38a466645f8cb61c057358c88e7e94");
}

// The period is cut to whole seconds, not rounded: 1500 ms gives 1 and 500 ms gives 0.
TEST_F(ClusterMonitorTest, StartSetsWholeSecondPeriodAndFetchesClusterAndParent) {
  struct Case {
    std::chrono::nanoseconds poll;
    int period;
  };
  for (const Case& c :
       {Case{std::chrono::seconds(90), 90}, Case{std::chrono::milliseconds(1500), 1},
        Case{std::chrono::milliseconds(500), 0}}) {
    // All cases share the inherited fixture, so the recorded calls are emptied first; otherwise
    // the exact matches below would also see the calls of the case before.
    subs->periods.clear();
    hosts->list_calls.clear();
    // The interval has to be in place before Make, since the monitor takes its dependencies when
    // it is constructed.
    poll = c.poll;
    auto m = Make();
    loopState loop;
    ASSERT_TRUE(m->start(loop));
    EXPECT_THAT(subs->periods, ElementsAre(std::make_pair(c.period, -1)));
    EXPECT_EQ(loop.cluster_host.Name, "prod-cluster");
    EXPECT_EQ(loop.parent_host.Arch, "amd64");
    // Reading one host filters on its ID as a number, while listing the hosts under a cluster,
    // checked in a later test, sends a string expression.
    const api::Filter want{{"host", api::FilterValue(uint64_t{42})},
                           {"nest", std::string()},
                           {"noCache", std::string("true")}};
    // One read for the cluster host, then one for the parent that its record names. The order is
    // fixed, as the parent's ID is known only after the first read.
    ASSERT_EQ(hosts->list_calls.size(), 2u);
    EXPECT_EQ(hosts->list_calls[0], want);
  }
  // A good start leaves the health state alone; Ok is set only by a tick that completes all its
  // steps.
  EXPECT_THAT(state->Calls(), IsEmpty());
}

// Both reads in start are fatal, unlike a credentials read in a tick, which may be tried again.
TEST_F(ClusterMonitorTest, StartFailureEndsMonitorBeforeAnyTick) {
  struct Case {
    const char* name;
    std::function<void(MonitorFixture&)> setup;
    const char* warning;
  };
  const Case cases[] = {
      {"no cluster host", [](MonitorFixture& f) { f.hosts->by_id.erase(kClusterID); },
       "Failed to fetch the cluster host 42: unexpected response retrieving host 42"},
      {"no parent host", [](MonitorFixture& f) { f.hosts->by_id.erase(kParentID); },
       "Failed to fetch the parent host 7: unexpected response retrieving host 7"},
      {"listing fails",
       [](MonitorFixture& f) { f.hosts->get_host_err = Error::New("connection refused"); },
       "Failed to fetch the cluster host 42: connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Hides the inherited fixture with a fresh one, so a host erased for one case is back for the
    // next.
    MonitorFixture f;
    c.setup(f);
    LogCapture::Scope logs;
    // A tick is waiting before the monitor runs, so finding it still queued afterwards shows that
    // start failed before the loop received anything.
    f.subs->ticks.Send({});
    f.Make()->MonitorCluster();
    EXPECT_THAT(f.state->Calls(), ElementsAre("Error"));
    EXPECT_EQ(logs->Count("[WARN] pid["), 1);
    EXPECT_TRUE(logs->Has(c.warning)) << logs->All();
    EXPECT_EQ(f.subs->ticks.Len(), 1u);  // no tick taken
    // Reading credentials is the first step of a tick, so no such call confirms that no tick
    // began.
    EXPECT_THAT(f.hosts->get_creds_calls, IsEmpty());
  }
}

// Each case breaks one step whose failure returns endMonitor, in the order in which a tick runs
// them.
TEST_F(ClusterMonitorTest, FatalTickFailuresEndTheMonitor) {
  struct Case {
    const char* name;
    std::function<void(MonitorFixture&)> setup;
    const char* warning;
  };
  // In the null case the read gives neither an error nor a map, and the message therefore ends in
  // "<nil>". It must not pass for a host without an ARN, which has its own message.
  const Case cases[] = {
      {"credentials refused",
       [](MonitorFixture& f) {
         // The status matters as much as the error: 404 is a refusal, so the monitor ends. The
         // same error without a status would count as no reply and end only the tick.
         f.hosts->get_creds_err[kClusterID] = Error::New("HTTP 404");
         f.hosts->get_creds_status[kClusterID] = 404;
       },
       "Failed to fetch credentials for DocumentDB cluster host 42: HTTP 404"},
      {"credentials null", [](MonitorFixture& f) { f.hosts->creds.erase(kClusterID); },
       "Failed to fetch credentials for DocumentDB cluster host 42: <nil>"},
      {"no arn", [](MonitorFixture& f) { f.hosts->creds[kClusterID].erase("arn"); },
       "DocumentDB cluster ARN is empty"},
      {"empty arn", [](MonitorFixture& f) { f.hosts->creds[kClusterID]["arn"] = ""; },
       "DocumentDB cluster ARN is empty"},
      {"bad arn", [](MonitorFixture& f) { f.hosts->creds[kClusterID]["arn"] = "aws:rds:x"; },
       "Failed to parse DocumentDB cluster ARN: arn: invalid prefix"},
      {"no AWS session", [](MonitorFixture& f) { f.resolver->err = Error::New("no region"); },
       "Failed to create AWS session: no region"},
      {"cluster not described",
       [](MonitorFixture& f) { f.Docdb()->clusters_err = Error::New("throttled"); },
       "Failed to describe DocumentDB cluster: throttled"},
      {"no cluster", [](MonitorFixture& f) { f.Docdb()->clusters.clear(); },
       "Describing DocumentDB cluster with ARN arn:aws:rds:us-east-1:123456789012:cluster:prod "
       "produced 0 records, expected 1"},
      {"two clusters",
       [](MonitorFixture& f) { f.Docdb()->clusters.push_back(Cluster("available")); },
       "produced 2 records, expected 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorFixture f;
    c.setup(f);
    LogCapture::Scope logs;
    // With two ticks queued, one left over proves that the first ended the monitor. Closing the
    // queue lets the loop finish even if a failure wrongly ended only its tick, so the test would
    // fail on the count instead of waiting for more ticks.
    f.subs->ticks.Send({});
    f.subs->ticks.Send({});
    f.subs->ticks.Close();
    f.Make()->MonitorCluster();
    EXPECT_EQ(f.subs->ticks.Len(), 1u);  // the second tick is never taken
    EXPECT_THAT(f.state->Calls(), ElementsAre("Error"));
    EXPECT_TRUE(logs->Has("[WARN] pid["));
    EXPECT_TRUE(logs->Has(c.warning)) << logs->All();
    // Hosts are registered and deleted only after all the steps broken here, so a fatal failure
    // must leave the service's hosts untouched.
    EXPECT_THAT(f.hosts->register_calls, IsEmpty());
    EXPECT_THAT(f.hosts->delete_calls, IsEmpty());
  }
}

// A credentials read that got no reply, or a busy one, ends only its tick: the next tick reads
// again, so a passing fault at the service does not stop the agent.
TEST_F(ClusterMonitorTest, CredentialsReadTheServiceMayAnswerLaterEndsOnlyTheTick) {
  // The empty entry stands for no reply at all; the others cover both sides of the rule, 5xx as a
  // range and 429 and 408 by value.
  const std::optional<int> statuses[] = {std::nullopt, 500, 503, 429, 408};
  for (const auto& status : statuses) {
    // The case without a reply is labelled 0 in a failure message.
    SCOPED_TRACE(status.value_or(0));
    MonitorFixture f;
    // An instance without a host gives the second tick something to register, which shows that it
    // got past the credentials and through the later steps.
    f.Docdb()->instances = {Instance("prod-a")};
    f.hosts->get_creds_err[kClusterID] = Error::New("connection reset");
    if (status) f.hosts->get_creds_status[kClusterID] = *status;
    LogCapture::Scope logs;
    auto m = f.Make();
    loopState loop;
    ASSERT_TRUE(m->start(loop));
    EXPECT_TRUE(m->tick(loop));
    EXPECT_THAT(f.state->Calls(), ElementsAre("Error"));
    EXPECT_TRUE(
        logs->Has("Failed to fetch credentials for DocumentDB cluster host 42: "
                  "connection reset"));
    EXPECT_THAT(f.Docdb()->describe_cluster_calls, IsEmpty());
    EXPECT_THAT(f.hosts->register_calls, IsEmpty());

    // The error and the status are cleared together, and the same loop state is kept, so the
    // second tick recovers within the same run of the monitor.
    f.hosts->get_creds_err.clear();
    f.hosts->get_creds_status.clear();
    EXPECT_TRUE(m->tick(loop));
    // The failed tick adds no Ok of its own, since a tick that ends early returns before the
    // health state is set to good.
    EXPECT_THAT(f.state->Calls(), ElementsAre("Error", "Ok"));
    EXPECT_EQ(f.hosts->register_calls.size(), 1u);
  }
}

// One tick meets each kind of host: 5 matches a described instance, 9 has lost its instance, and
// 11 is of another type. The instance prod-b has no host yet.
TEST_F(ClusterMonitorTest, ReadyTickRegistersNewDeletesVanishedAndReports) {
  auto a = Instance("prod-a"), b = Instance("prod-b"), gone = Instance("prod-old");
  Docdb()->instances = {a, b};
  api::Host mongo = KnownHost(11, Instance("other"));
  // This host's identity matches no described instance, so only the type check in the listing
  // keeps it from being deleted as vanished.
  mongo.Type = "mongo";
  hosts->cluster_hosts = {KnownHost(5, a), KnownHost(9, gone), mongo};
  // The user and password equal the cluster's, so no copy is expected. The extra "host" key does
  // not count as a difference, because only the shared keys are compared.
  hosts->creds[5] = {{"user", "admin"}, {"pass", "s3cret"}, {"host", "x"}};
  hosts->creds[9] = hosts->creds[5];

  LogCapture::Scope logs;
  auto m = Make();
  loopState loop;
  ASSERT_TRUE(m->start(loop));
  ASSERT_EQ(RunTicks(*m, loop, 1), 1);

  EXPECT_THAT(Docdb()->describe_cluster_calls, ElementsAre(kArn));
  ASSERT_EQ(Docdb()->instance_calls.size(), 1u);
  ASSERT_EQ(Docdb()->instance_calls[0].Filters.size(), 1u);
  EXPECT_EQ(Docdb()->instance_calls[0].Filters[0].Name, "db-cluster-id");
  EXPECT_THAT(Docdb()->instance_calls[0].Filters[0].Values, ElementsAre("prod"));
  // The last listing is the one made by the tick; the two before it are the single-host reads of
  // start.
  EXPECT_EQ(hosts->list_calls.back().at("host"), api::FilterValue(std::string("(^42 and not 42)")));

  ASSERT_EQ(hosts->register_calls.size(), 1u);
  ASSERT_TRUE(hosts->register_calls[0].Data);
  EXPECT_EQ(hosts->register_calls[0].Data->size(), 2u);  // the known one is sent along
  EXPECT_THAT(hosts->delete_calls, ElementsAre(9u));     // never the mongo host
  EXPECT_THAT(hosts->set_creds_calls, IsEmpty());
  EXPECT_THAT(state->Calls(), ElementsAre("Ok"));

  // The log names only the instance without a host, although the request carries both; the log
  // line and the request are built from different lists.
  EXPECT_TRUE(logs->Has("New cluster instances: prod-b (" + Identity(b) + ")\n")) << logs->All();
  EXPECT_TRUE(logs->Has("Registration successful for 2 host(s)"));
  EXPECT_TRUE(logs->Has("Deleted host id 9 prod-old(" + Identity(gone) + ")"));
  EXPECT_TRUE(logs->Has("Unexpected host type mongo for host other("));
  EXPECT_FALSE(logs->Has("Known cluster hosts"));  // debug lines only at level 6
  EXPECT_FALSE(logs->Has("DocumentDB cluster ARN:"));

  EXPECT_EQ(Drain(*vars).size(), 1u);
  EXPECT_EQ(Drain(*tags).size(), 1u);
  // The first tick has no earlier cluster record to compare with, and nothing failed, so no event
  // is queued.
  EXPECT_THAT(Drain(*events), IsEmpty());
}

TEST_F(ClusterMonitorTest, DebugLevelListsArnKnownHostsAndInstances) {
  auto a = Instance("prod-a"), b = Instance("prod-b");
  Docdb()->instances = {a, b};
  hosts->cluster_hosts = {KnownHost(5, a), KnownHost(6, b)};
  // The lists are built only when debug logging is on, so the capture must raise the level before
  // the tick runs.
  LogCapture::Scope logs(log::kDebug);
  auto m = Make();
  loopState loop;
  ASSERT_TRUE(m->start(loop));
  ASSERT_EQ(RunTicks(*m, loop, 1), 1);

  // Both lists are in UUID order.
  std::vector<std::pair<std::string, std::string>> by_id = {{Identity(a), "prod-a"},
                                                            {Identity(b), "prod-b"}};
  // The monitor walks maps keyed by UUID, and the digests need not sort like the names, so the
  // expected order is worked out here.
  std::sort(by_id.begin(), by_id.end());
  // The newline directly after the last parenthesis also checks that the trailing comma and space
  // were trimmed.
  std::string list = by_id[0].second + " (" + by_id[0].first + "), " + by_id[1].second + " (" +
                     by_id[1].first + ")\n";
  EXPECT_EQ(logs->Count("[DEBUG]"), 3) << logs->All();
  EXPECT_TRUE(logs->Has(std::string("] DocumentDB cluster ARN: ") + kArn + "\n")) << logs->All();
  EXPECT_TRUE(logs->Has("] Known cluster hosts: " + list)) << logs->All();
  EXPECT_TRUE(logs->Has("] Known instances: " + list)) << logs->All();
  EXPECT_FALSE(logs->Has("New cluster instances"));
  // Both instances are known, so the list of new ones stays empty and the registration step
  // returns without a request.
  EXPECT_THAT(hosts->register_calls, IsEmpty());
}

// An instance being created is left out of the instance map, and the deletion step goes by that
// map alone. Host 5 is therefore deleted although AWS still describes its instance, while prod-b
// keeps host 6.
TEST_F(ClusterMonitorTest, CreatingInstanceIsSkippedAndItsHostDeleted) {
  auto a = Instance("prod-a", "creating"), b = Instance("prod-b");
  Docdb()->instances = {a, b};
  hosts->cluster_hosts = {KnownHost(5, a), KnownHost(6, b)};
  LogCapture::Scope logs;
  auto m = Make();
  loopState loop;
  ASSERT_TRUE(m->start(loop));
  ASSERT_EQ(RunTicks(*m, loop, 1), 1);
  EXPECT_TRUE(logs->Has("Cluster instance prod-a is being created"));
  EXPECT_THAT(hosts->register_calls, IsEmpty());
  EXPECT_THAT(hosts->delete_calls, ElementsAre(5u));
}

TEST_F(ClusterMonitorTest, NotReadyClusterSkipsTheRestUntilItIsReadyAgain) {
  Docdb()->clusters = {Cluster("modifying")};
  Docdb()->instances = {Instance("prod-a")};
  LogCapture::Scope logs;
  auto m = Make();
  loopState loop;
  ASSERT_TRUE(m->start(loop));
  ASSERT_EQ(RunTicks(*m, loop, 1), 1);
  EXPECT_THAT(Drain(*events), IsEmpty());  // no previous record on the first tick
  EXPECT_THAT(Drain(*vars), IsEmpty());
  EXPECT_THAT(Drain(*tags), IsEmpty());
  EXPECT_THAT(Docdb()->instance_calls, IsEmpty());
  EXPECT_THAT(hosts->register_calls, IsEmpty());
  EXPECT_EQ(hosts->list_calls.size(), 2u);  // only the start's two host reads
  // Waiting for the cluster is no failure: the tick ends with neither an error nor an Ok.
  EXPECT_THAT(state->Calls(), IsEmpty());

  // The tick that stopped early still stored its cluster record, so the next one can report the
  // change from "modifying".
  Docdb()->clusters = {Cluster("available")};
  ASSERT_EQ(RunTicks(*m, loop, 1), 1);
  auto sent = Drain(*events);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Type, "DocumentDB cluster status changed");
  EXPECT_EQ(sent[0].Message, "Cluster status changed from modifying to available");
  EXPECT_EQ(Drain(*vars).size(), 1u);
  EXPECT_EQ(hosts->register_calls.size(), 1u);
  EXPECT_THAT(state->Calls(), ElementsAre("Ok"));
}

TEST_F(ClusterMonitorTest, RegionChangeResolvesANewServiceAndSameRegionReusesIt) {
  const std::string eu_arn = "arn:aws:rds:eu-west-1:123456789012:cluster:prod";
  // The service for the second region needs its own cluster record, or describing the cluster
  // there would end the monitor for want of exactly one.
  Docdb("eu-west-1")->clusters = {Cluster("available")};
  auto m = Make();
  loopState loop;
  ASSERT_TRUE(m->start(loop));
  // The first tick resolves a service because there is none yet; the second finds one and the same
  // region, and reuses it.
  ASSERT_EQ(RunTicks(*m, loop, 2), 2);
  EXPECT_THAT(resolver->calls, ElementsAre("us-east-1"));
  EXPECT_EQ(Docdb()->describe_cluster_calls.size(), 2u);

  ClusterCreds()["arn"] = eu_arn;
  // The tick notes the old region before parsing the new ARN over it. Without that copy the two
  // regions would always look equal and the old service would stay in use.
  ASSERT_EQ(RunTicks(*m, loop, 1), 1);
  EXPECT_THAT(resolver->calls, ElementsAre("us-east-1", "eu-west-1"));
  EXPECT_THAT(Docdb("eu-west-1")->describe_cluster_calls, ElementsAre(eu_arn));
  // Still the two calls from before the change, so the old region's service was not asked again.
  EXPECT_EQ(Docdb()->describe_cluster_calls.size(), 2u);
}

// Steady means that the instance has its host, the shared values agree and the cluster is ready.
// Such a tick only reads from the service.
TEST_F(ClusterMonitorTest, SteadyClusterMakesNoServiceWritesAndChecksCredentialsOnce) {
  auto a = Instance("prod-a");
  Docdb()->instances = {a};
  hosts->cluster_hosts = {KnownHost(5, a)};
  hosts->creds[5] = {{"user", "admin"}, {"pass", "s3cret"}, {"host", "h"}, {"port", "27017"}};
  auto m = Make();
  loopState loop;
  ASSERT_TRUE(m->start(loop));
  ASSERT_EQ(RunTicks(*m, loop, 2), 2);
  // The first tick compares host 5 (first check of the run); the second only reads the cluster's.
  EXPECT_THAT(hosts->get_creds_calls, ElementsAre(kClusterID, 5u, kClusterID));
  EXPECT_THAT(hosts->set_creds_calls, IsEmpty());
  EXPECT_THAT(hosts->register_calls, IsEmpty());
  EXPECT_THAT(hosts->delete_calls, IsEmpty());
  EXPECT_THAT(hosts->cred_types, ::testing::Each("docdb"));
  // Variables and tags are queued on every ready tick, changed or not: two ticks, two of each.
  EXPECT_EQ(Drain(*vars).size(), 2u);
  EXPECT_EQ(Drain(*tags).size(), 2u);
}

TEST_F(ClusterMonitorTest, ChangedSharedCredentialsAreCopiedKeepingOtherKeys) {
  auto a = Instance("prod-a");
  Docdb()->instances = {a};
  hosts->cluster_hosts = {KnownHost(5, a)};
  hosts->creds[5] = {{"user", "admin"}, {"pass", "s3cret"}, {"host", "h"}, {"port", "27017"}};
  LogCapture::Scope logs;
  auto m = Make();
  loopState loop;
  ASSERT_TRUE(m->start(loop));
  // The values agree at first, so this tick copies nothing and only records the hash. The single
  // write found below must then come from the changed password.
  ASSERT_EQ(RunTicks(*m, loop, 1), 1);
  ClusterCreds()["pass"] = "n3w";
  ASSERT_EQ(RunTicks(*m, loop, 1), 1);
  ASSERT_EQ(hosts->set_creds_calls.size(), 1u);
  EXPECT_EQ(hosts->set_creds_calls[0].first, 5u);
  // The write holds the host's whole map with the shared keys replaced. Sending only the shared
  // keys would lose the host and port of the instance.
  EXPECT_EQ(hosts->set_creds_calls[0].second,
            (api::StringMap{{"user", "admin"}, {"pass", "n3w"}, {"host", "h"}, {"port", "27017"}}));
  EXPECT_FALSE(logs->Has("n3w"));  // no credential value in the log
}

// The shared values "ab"+"c" and "a"+"bc" run together alike; the hosts must still be updated.
TEST_F(ClusterMonitorTest, ValuesThatOnlyConcatenateAlikeAreStillCopied) {
  auto a = Instance("prod-a");
  Docdb()->instances = {a};
  hosts->cluster_hosts = {KnownHost(5, a)};
  ClusterCreds()["user"] = "ab";
  ClusterCreds()["pass"] = "c";
  hosts->creds[5] = {{"user", "a"}, {"pass", "bc"}};
  auto m = Make();
  loopState loop;
  ASSERT_TRUE(m->start(loop));
  // With no earlier hash, the first tick always compares the hosts, so a hash over the bare joined
  // values, "abc" on both sides, would leave host 5 unchanged.
  ASSERT_EQ(RunTicks(*m, loop, 1), 1);
  EXPECT_EQ(hosts->creds[5], (api::StringMap{{"user", "ab"}, {"pass", "c"}}));
}

// A change seen on a tick that ends before the copy step is copied on the next full tick.
TEST_F(ClusterMonitorTest, CredentialChangeDuringEarlyEndingTickIsCopiedLater) {
  struct Case {
    const char* name;
    // Called with true to make the tick end early and with false to undo it.
    std::function<void(MonitorFixture&, bool broken)> set;
  };
  const Case cases[] = {
      {"cluster not ready",
       [](MonitorFixture& f, bool broken) {
         f.Docdb()->clusters = {Cluster(broken ? "modifying" : "available")};
       }},
      {"hosts not listed",
       [](MonitorFixture& f, bool broken) {
         // An empty Error means success, so this restores the listing.
         f.hosts->list_cluster_err = broken ? Error::New("HTTP 502") : Error();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorFixture f;
    auto a = Instance("prod-a");
    f.Docdb()->instances = {a};
    f.hosts->cluster_hosts = {KnownHost(5, a)};
    f.hosts->creds[5] = {{"user", "admin"}, {"pass", "s3cret"}};
    LogCapture::Scope logs;
    auto m = f.Make();
    loopState loop;
    ASSERT_TRUE(m->start(loop));
    // This full tick uses up the first check of the run, so any later copy can only be due to the
    // changed password.
    ASSERT_TRUE(m->tick(loop));

    f.hosts->creds[kClusterID]["pass"] = "n3w";
    c.set(f, true);
    // The new hash is recorded even though nothing was copied, so the next tick sees no change.
    // Only the retry flag remembers the debt.
    ASSERT_TRUE(m->tick(loop));
    EXPECT_THAT(f.hosts->set_creds_calls, IsEmpty());

    c.set(f, false);
    ASSERT_TRUE(m->tick(loop));
    EXPECT_EQ(f.hosts->creds[5], (api::StringMap{{"user", "admin"}, {"pass", "n3w"}}));

    // Once copied, nothing more is owed.
    f.hosts->get_creds_calls.clear();
    ASSERT_TRUE(m->tick(loop));
    EXPECT_THAT(f.hosts->get_creds_calls, ElementsAre(kClusterID));
  }
}

// The first tick stores a hash without having compared any host. Without the retry flag the second
// tick would find the hash unchanged, and the stale password would stay on host 5.
TEST_F(ClusterMonitorTest, FirstCheckOfTheRunSurvivesANotReadyFirstTick) {
  auto a = Instance("prod-a");
  Docdb()->instances = {a};
  Docdb()->clusters = {Cluster("modifying")};
  hosts->cluster_hosts = {KnownHost(5, a)};
  hosts->creds[5] = {{"user", "admin"}, {"pass", "stale"}};
  auto m = Make();
  loopState loop;
  ASSERT_TRUE(m->start(loop));
  ASSERT_TRUE(m->tick(loop));
  Docdb()->clusters = {Cluster("available")};
  ASSERT_TRUE(m->tick(loop));
  EXPECT_EQ(hosts->creds[5], (api::StringMap{{"user", "admin"}, {"pass", "s3cret"}}));
}

TEST_F(ClusterMonitorTest, FailedCredentialCopyWarnsAndIsRetriedNextTick) {
  auto a = Instance("prod-a");
  Docdb()->instances = {a};
  hosts->cluster_hosts = {KnownHost(5, a)};
  hosts->creds[5] = {{"user", "old"}};
  // Only the write fails; host 5 can still be read and is found to differ.
  hosts->set_creds_err[5] = Error::New("HTTP 503");
  LogCapture::Scope logs;
  auto m = Make();
  loopState loop;
  ASSERT_TRUE(m->start(loop));
  ASSERT_TRUE(m->tick(loop));
  // A failed copy does not end the tick. The later steps still run, so the Ok at the end follows
  // the warning.
  EXPECT_THAT(state->Calls(), ElementsAre("Warn", "Ok"));
  EXPECT_TRUE(logs->Has("Failed setting credentials for host prod-a("));

  hosts->set_creds_err.clear();
  ASSERT_TRUE(m->tick(loop));  // unchanged credentials, but the copy is owed
  EXPECT_EQ(hosts->creds[5], (api::StringMap{{"user", "admin"}, {"pass", "s3cret"}}));

  hosts->set_creds_calls.clear();
  // The successful retry cleared the flag, and the hash is unchanged, so a third tick has nothing
  // to write.
  ASSERT_TRUE(m->tick(loop));
  EXPECT_THAT(hosts->set_creds_calls, IsEmpty());
}

TEST_F(ClusterMonitorTest, HostsOrInstancesNotListedEndOnlyTheTick) {
  auto a = Instance("prod-a");
  // Host 5 is there as the possible victim: if a failed instance description passed for an empty
  // list, the host would look vanished and be deleted.
  hosts->cluster_hosts = {KnownHost(5, a)};
  {
    LogCapture::Scope logs;
    hosts->list_cluster_err = Error::New("HTTP 502");
    auto m = Make();
    loopState loop;
    ASSERT_TRUE(m->start(loop));
    EXPECT_TRUE(m->tick(loop));
    EXPECT_THAT(state->Calls(), ElementsAre("Error"));
    EXPECT_TRUE(logs->Has("Failed to fetch hosts for cluster 42: HTTP 502"));
    // The hosts are listed before the instances are described, so this failure stops the tick
    // ahead of that call.
    EXPECT_THAT(Docdb()->instance_calls, IsEmpty());
  }
  {
    LogCapture::Scope logs;
    // Both blocks share one fixture, so the first fault is lifted here, and the recorded health
    // calls are cleared below; otherwise the first block's error would be counted again.
    hosts->list_cluster_err = Error();
    Docdb()->instances_err = Error::New("throttled");
    state->Clear();
    auto m = Make();
    loopState loop;
    ASSERT_TRUE(m->start(loop));
    EXPECT_TRUE(m->tick(loop));
    EXPECT_THAT(state->Calls(), ElementsAre("Error"));
    EXPECT_TRUE(logs->Has("Failed to describe DocumentDB cluster instances: throttled"));
    EXPECT_THAT(hosts->delete_calls, IsEmpty());  // a failed description deletes nothing
  }
}

TEST_F(ClusterMonitorTest, MonitorClusterRunsTicksUntilTheQueueEnds) {
  Docdb()->instances = {Instance("prod-a")};
  auto m = Make();
  // MonitorCluster holds its calling thread until the queue ends, so it runs on a thread of its
  // own while the test feeds it.
  std::thread runner([&] { m->MonitorCluster(); });
  subs->ticks.Send({});
  subs->ticks.Send({});
  // Ticks sent before the close are still delivered, so both run before the loop ends.
  subs->ticks.Close();
  // The join comes before the checks, so the recorded calls are read only after the monitor's
  // thread has stopped writing them.
  runner.join();
  EXPECT_EQ(Docdb()->describe_cluster_calls.size(), 2u);
  EXPECT_THAT(state->Calls(), ElementsAre("Ok", "Ok"));
  // The listing here does not learn of registrations, so both ticks register the instance.
  EXPECT_EQ(hosts->register_calls.size(), 2u);
}

}  // namespace
}  // namespace om::agent
