/*
 * Drives the listing, registration and deletion of cluster hosts against a fake service, then
 * checks the requests it recorded, the log lines, the state calls and the queued events. Tests
 * shape the service's answer by setting an error or replacing register_fn, often by taking an
 * echoed reply that accepts everything and spoiling one part of it. Table cases build their own
 * MonitorFixture, so calls and events recorded by one case cannot satisfy the next. Log capture is
 * opened before the call under test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/om-docdb-control/monitor/cluster_monitor.h"
#include "agents/om-docdb-control/monitor/monitor_fakes_test.h"

namespace om::agent {
namespace {

using testing::Drain;
using ::testing::ElementsAre;
using testing::FakeHosts;
using testing::HostRecord;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::MonitorFixture;

// Inheriting from MonitorFixture gives test bodies direct use of its fakes, while table cases can
// still create further fixtures of the same kind.
class ClusterHostsTest : public ::testing::Test, public MonitorFixture {
 protected:
  // The fake keeps credentials apart from the host records, so they are joined here; without this
  // step the copying of shared keys would have nothing to copy.
  api::Host ClusterHost() {
    api::Host h = hosts->by_id[kClusterID];
    h.Credentials = hosts->creds[kClusterID];
    return h;
  }
  api::Host ParentHost() { return hosts->by_id[kParentID]; }
  void Register(const InstanceMap& instances, const HostMap& known) {
    Make()->registerClusterHosts(instances, known, ClusterHost(), ParentHost());
  }
};

// Covers the three outcomes of getHost: one match, no match and a failed call.
TEST_F(ClusterHostsTest, GetHostWantsExactlyOneHost) {
  auto m = Make();
  auto one = m->getHost(kParentID);
  ASSERT_FALSE(one.err);
  EXPECT_EQ(one.value.Os, "windows");

  // Nothing is stored under id 5, so the call itself succeeds with an empty list and the size
  // check produces the error.
  auto none = m->getHost(5);
  EXPECT_EQ(none.err.message(), "unexpected response retrieving host 5");

  // Set last because it makes the following lookup fail; the error must reach the caller
  // unchanged.
  hosts->get_host_err = Error::New("HTTP 401");
  EXPECT_EQ(m->getHost(kParentID).err.message(), "HTTP 401");
}

// Of six records two entries remain: u2 falls to its status, u3 to its deletion time, u4 to its
// type, and the two records for u5 collapse into one.
TEST_F(ClusterHostsTest, ClusterHostsAreTheLiveDocdbHostsByUuid) {
  api::Host live = HostRecord(1, "u1", "live"), stopped = HostRecord(2, "u2", "stopped"),
            deleted = HostRecord(3, "u3", "deleted"), mongo = HostRecord(4, "u4", "m", "mongo"),
            first = HostRecord(5, "u5", "first"), again = HostRecord(6, "u5", "again");
  stopped.Status = 1;
  deleted.Deleted = 1700000000;
  hosts->cluster_hosts = {live, stopped, deleted, mongo, first, again};

  LogCapture::Scope logs;
  auto got = Make()->getClusterHosts(kClusterID);
  ASSERT_FALSE(got.err);
  ASSERT_EQ(got.value.size(), 2u);
  EXPECT_EQ(got.value.at("u1").ID, 1u);
  EXPECT_EQ(got.value.at("u5").ID, 6u);  // a later host with the same UUID wins
  EXPECT_TRUE(logs->Has("[WARN] pid[")) << logs->All();
  EXPECT_TRUE(logs->Has("Unexpected host type mongo for host m(u4)"));
  // A single line in all proves that the stopped and deleted hosts were skipped silently.
  EXPECT_EQ(logs->Lines().size(), 1u);

  // The cluster id, 42, appears twice in the expression, and the whole filter is compared, so an
  // added or lost key fails too.
  const api::Filter want{{"host", api::FilterValue(std::string("(^42 and not 42)"))},
                         {"nest", std::string()},
                         {"noCache", std::string("true")}};
  EXPECT_EQ(hosts->list_calls.back(), want);

  hosts->list_cluster_err = Error::New("HTTP 500");
  EXPECT_EQ(Make()->getClusterHosts(kClusterID).err.message(), "HTTP 500");
}

// One instance of each kind goes in: known, new, and new without an endpoint. The last is dropped,
// which leaves two items in the request.
TEST_F(ClusterHostsTest, RequestHoldsKnownHostsAsListedAndNewOnesWithTheirAgents) {
  auto known_inst = Instance("prod-a"), fresh = Instance("prod-b"), pending = Instance("prod-c");
  fresh.Endpoint = aws::Endpoint{"prod-b.docdb.example", 27018};
  pending.Endpoint.reset();
  hosts->creds[kClusterID] = {{"arn", kArn}, {"user", "admin"}, {"pass", ""}, {"other", "x"}};
  api::Host known_host = KnownHost(5, known_inst);
  // Marks the listed record, so the check below can tell that it was sent back untouched and not
  // rebuilt from the instance.
  known_host.Description = "as the service has it";

  LogCapture::Scope logs;
  Register(
      {{Identity(known_inst), known_inst}, {Identity(fresh), fresh}, {Identity(pending), pending}},
      {{known_host.UUID, known_host}});

  EXPECT_TRUE(logs->Has("DocumentDB instance prod-c endpoint is unknown"));
  ASSERT_EQ(hosts->register_calls.size(), 1u);
  const api::HostAgentsRequest& req = hosts->register_calls[0];
  EXPECT_EQ(req.Parent, kParentID);
  ASSERT_TRUE(req.Data);
  ASSERT_EQ(req.Data->size(), 2u);

  const api::HostAgents* sent_known = nullptr;
  const api::HostAgents* sent_new = nullptr;
  size_t new_index = 0;
  // The request follows the order of the identities, not the order written above, so the items are
  // found by UUID. The position of the new one is kept because the id in the reply depends on it.
  for (size_t j = 0; j < req.Data->size(); ++j) {
    const api::HostAgents& ha = (*req.Data)[j];
    if (ha.host.UUID == known_host.UUID) {
      sent_known = &ha;
    } else {
      sent_new = &ha;
      new_index = j;
    }
  }
  // These must be fatal assertions, as both pointers are dereferenced below.
  ASSERT_NE(sent_known, nullptr);
  ASSERT_NE(sent_new, nullptr);
  EXPECT_EQ(sent_known->host.Description, "as the service has it");
  EXPECT_EQ(sent_known->host.ID, 5u);
  // An absent list, as opposed to an empty one, is what a known host must carry.
  EXPECT_FALSE(sent_known->Agents);

  const api::Host& h = sent_new->host;
  // The new host goes out with the default id; the one logged further down comes from the reply.
  EXPECT_EQ(h.ID, 0u);
  EXPECT_EQ(h.UUID, Identity(fresh));
  EXPECT_EQ(h.Name, "prod-b");
  EXPECT_EQ(h.Type, "docdb");
  EXPECT_EQ(h.Description, "DocumentDB instance listening on prod-b.docdb.example:27018");
  EXPECT_EQ(h.Parent, kParentID);
  EXPECT_EQ(h.Cluster, kClusterID);
  // System and architecture are taken from the parent host, not from the cluster host or the
  // instance.
  EXPECT_EQ(h.Os, "windows");
  EXPECT_EQ(h.Arch, "amd64");
  EXPECT_EQ(h.Options, (api::StringMap{{"query-capture", "sniff"}}));
  // Only the shared keys the cluster holds (an empty one too); never its ARN or other keys.
  EXPECT_EQ(
      h.Credentials,
      (api::StringMap{
          {"host", "prod-b.docdb.example"}, {"port", "27018"}, {"user", "admin"}, {"pass", ""}}));
  EXPECT_EQ(h.Status, 0);
  EXPECT_FALSE(h.DisplayName);
  ASSERT_TRUE(sent_new->Agents);
  ASSERT_EQ(sent_new->Agents->size(), 2u);
  EXPECT_EQ((*sent_new->Agents)[0].AgentName, "om-docdb-query");
  EXPECT_EQ((*sent_new->Agents)[1].AgentName, "om-docdb-metrics");
  for (const api::Agent& a : *sent_new->Agents) {
    EXPECT_EQ(a.Config, (api::StringMap{{"binding", "prod-b.docdb.example:27018"}}));
    // The fields that registration does not fill must stay at their defaults.
    EXPECT_EQ(a.OsHost, 0u);
    EXPECT_TRUE(a.Version.empty());
  }
  EXPECT_TRUE(logs->Has("Host " + known_host.UUID + " already known with id 5"));
  // The echoed ids are 100 plus the index in the request. The newline closes the match, so a
  // longer number with the same leading digits would not pass.
  EXPECT_TRUE(logs->Has("Host " + Identity(fresh) + " registered successfully with id " +
                        std::to_string(100 + new_index) + "\n"));
  EXPECT_TRUE(logs->Has("Registration successful for 2 host(s)"));
  // Neither a full success nor an instance without an endpoint may touch the state.
  EXPECT_THAT(state->Calls(), IsEmpty());
}

// The list of items is never filled, so it goes out as null rather than as an empty list.
TEST_F(ClusterHostsTest, InstanceWithoutEndpointAloneSendsARequestWithNoList) {
  auto pending = Instance("prod-c");
  pending.Endpoint.reset();
  // Without a list n is 0, so a reply with no data and no results matches in size and gives no
  // mismatch warning.
  hosts->register_fn = [](const api::HostAgentsRequest&) {
    return api::Reply<api::HostAgentsResponse>{};  // the read-only client's empty reply
  };
  LogCapture::Scope logs;
  Register({{Identity(pending), pending}}, {});
  ASSERT_EQ(hosts->register_calls.size(), 1u);
  EXPECT_EQ(hosts->register_calls[0].Parent, kParentID);
  EXPECT_FALSE(hosts->register_calls[0].Data);
  EXPECT_TRUE(logs->Has("Registration successful for 0 host(s)")) << logs->All();
  EXPECT_THAT(state->Calls(), IsEmpty());
}

// Two instances are sent: `a` (new) first, then `b` (new), in identity order.
TEST_F(ClusterHostsTest, ReplyChecksCountOnlyMatchingSuccesses) {
  auto a = Instance("prod-a"), b = Instance("prod-b");
  InstanceMap instances{{Identity(a), a}, {Identity(b), b}};
  // Taken from the map rather than from a and b, because its order decides which host is item 0
  // and which is item 1 of the request.
  const std::string first = instances.begin()->first, second = std::next(instances.begin())->first;

  using Reply = api::Reply<api::HostAgentsResponse>;
  // The warnings hold only the lines about single items or sizes; the closing summary is checked
  // separately and adds one to the count.
  struct Case {
    const char* name;
    std::function<void(Reply&)> edit;  // applied to the reply of a service that took both
    std::vector<std::string> warnings;
    int failed;  // 0: success
  };
  // The failed counts follow from the shortest list. One missing result leaves one pair to
  // compare, which succeeds, so 1 fails; the empty reply leaves none, so both fail. A spoiled item
  // fails alone, and the other still counts.
  const Case cases[] = {
      {"all stored", [](Reply&) {}, {}, 0},
      {"one result missing",
       [](Reply& r) { r.value.Results->pop_back(); },
       {"Registration of 2 host(s) returned 2 data and 1 result item(s)"},
       1},
      {"conflict without description",
       [](Reply& r) {
         (*r.value.Results)[1] = api::Result{409, ""};
       },
       {"Error registering host " + second + ": HTTP Status Code: 409"},
       1},
      {"conflict with description",
       [](Reply& r) {
         (*r.value.Results)[0] = api::Result{409, "name taken"};
       },
       {"Error registering host " + first + ": name taken"},
       1},
      {"other UUID returned",
       [](Reply& r) { (*r.value.Data)[0].host.UUID = "zzz"; },
       {"Attempt to register docdb host " + first + " returned docdb host zzz (index 0)"},
       1},
      {"other type returned",
       [](Reply& r) { (*r.value.Data)[1].host.Type = "mongo"; },
       {"Attempt to register docdb host " + second + " returned mongo host " + second +
        " (index 1)"},
       1},
      {"empty reply (read-only client)",
       [](Reply& r) { r = Reply{}; },
       {"Registration of 2 host(s) returned 0 data and 0 result item(s)"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorFixture f;
    // The echo is edited after it is built, so each case differs from a full success in just the
    // part it names.
    f.hosts->register_fn = [&](const api::HostAgentsRequest& req) {
      Reply r = FakeHosts::EchoReply(req);
      c.edit(r);
      return r;
    };
    LogCapture::Scope logs;
    f.Make()->registerClusterHosts(instances, {}, f.hosts->by_id[kClusterID],
                                   f.hosts->by_id[kParentID]);
    for (const auto& w : c.warnings) EXPECT_TRUE(logs->Has(w)) << logs->All();
    auto events = Drain(*f.events);
    if (c.failed == 0) {
      EXPECT_TRUE(logs->Has("Registration successful for 2 host(s)"));
      EXPECT_EQ(logs->Count("[WARN]"), 0);
      EXPECT_THAT(f.state->Calls(), IsEmpty());
      EXPECT_THAT(events, IsEmpty());
      continue;
    }
    const std::string text =
        "Registration failed for " + std::to_string(c.failed) + " out of 2 host(s)";
    EXPECT_TRUE(logs->Has("[WARN] pid[")) << logs->All();
    // The state and event checks below expect one of each however many hosts failed, so the empty
    // reply with 2 failures gives no more than a single conflict does.
    EXPECT_TRUE(logs->Has(text + "\n")) << logs->All();
    EXPECT_EQ(logs->Count("[WARN]"), static_cast<int>(c.warnings.size()) + 1);
    EXPECT_FALSE(logs->Has("Registration successful"));
    EXPECT_THAT(f.state->Calls(), ElementsAre("Error"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Host, kClusterID);
    EXPECT_EQ(events[0].Type, "Host Registration");
    EXPECT_EQ(events[0].Level, "warn");
    EXPECT_EQ(events[0].Message, text);
    EXPECT_EQ(events[0].Start, 1700000000u);
    EXPECT_EQ(events[0].UUID, "0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(events[0].Group.empty());
  }
}

// More hosts than one request holds go out in requests of kMaxHostsPerRegistration, each reply
// read against its own request (indexes within it); the outcome counts every host sent. A request
// that fails ends the registration there, as a single failed request does.
TEST_F(ClusterHostsTest, LongListsAreRegisteredInRequestsOfBoundedSize) {
  // Identities are compared as map keys, so the sending order need not be the numeric order of the
  // names; the order list below records the real one.
  InstanceMap instances;
  for (int i = 0; i < 40; ++i) {
    auto inst = Instance("prod-" + std::to_string(i));
    instances.emplace(Identity(inst), inst);
  }
  std::vector<std::string> order;  // identities in the order they are sent
  for (const auto& [identity, inst] : instances) order.push_back(identity);
  const size_t k = kMaxHostsPerRegistration;
  // Guards the premise of the test: a limit of 20 would make this 40 < 40, which fails here
  // instead of leaving the third request untested.
  ASSERT_LT(2 * k, instances.size());  // three requests: k, k and the rest

  {
    SCOPED_TRACE("a conflict in the second request");
    MonitorFixture f;
    f.hosts->register_fn = [&](const api::HostAgentsRequest& req) {
      auto r = FakeHosts::EchoReply(req);
      // The fake has already recorded the current request when this runs, so a size of 2 means the
      // second one is being answered.
      if (f.hosts->register_calls.size() == 2) (*r.value.Results)[3] = api::Result{409, ""};
      return r;
    };
    LogCapture::Scope logs;
    f.Make()->registerClusterHosts(instances, {}, f.hosts->by_id[kClusterID],
                                   f.hosts->by_id[kParentID]);
    std::vector<size_t> sizes;
    std::vector<std::string> sent;
    for (const auto& req : f.hosts->register_calls) {
      EXPECT_EQ(req.Parent, kParentID);
      sizes.push_back(req.Data->size());
      for (const auto& ha : *req.Data) sent.push_back(ha.host.UUID);
    }
    EXPECT_THAT(sizes, ElementsAre(k, k, instances.size() - 2 * k));
    // Joining the requests back together shows that no host is lost or sent twice where one slice
    // ends and the next begins.
    EXPECT_EQ(sent, order);  // every host once, in order
    // Index 3 of the second request is host k + 3 overall. Its neighbour at index 4 gets id 104,
    // not 104 + k, which shows that replies are read by their own indexes.
    EXPECT_TRUE(logs->Has("Error registering host " + order[k + 3] + ": HTTP Status Code: 409"))
        << logs->All();
    EXPECT_TRUE(logs->Has("Host " + order[k + 4] + " registered successfully with id 104"));
    // The total spans all three requests: one conflict leaves 39 successes out of 40, with one
    // state call and one event for the whole run.
    EXPECT_TRUE(logs->Has("Registration failed for 1 out of 40 host(s)\n")) << logs->All();
    EXPECT_THAT(f.state->Calls(), ElementsAre("Error"));
    EXPECT_EQ(Drain(*f.events).size(), 1u);
  }
  {
    SCOPED_TRACE("the second request fails");
    MonitorFixture f;
    f.hosts->register_fn = [&](const api::HostAgentsRequest& req) {
      // The first request is accepted and the second refused outright, so the third must never be
      // sent.
      if (f.hosts->register_calls.size() == 2) {
        api::Reply<api::HostAgentsResponse> r;
        r.err = Error::New("HTTP 400 Bad Request");
        return r;
      }
      return FakeHosts::EchoReply(req);
    };
    LogCapture::Scope logs;
    f.Make()->registerClusterHosts(instances, {}, f.hosts->by_id[kClusterID],
                                   f.hosts->by_id[kParentID]);
    EXPECT_EQ(f.hosts->register_calls.size(), 2u);  // the rest waits for the next tick
    EXPECT_TRUE(logs->Has("Error in host registration: HTTP 400 Bad Request")) << logs->All();
    // The capital letter and the trailing space match the summary and size-mismatch lines but not
    // "Error in host registration", so this proves that no summary followed the failure.
    EXPECT_FALSE(logs->Has("Registration "));
    EXPECT_THAT(f.state->Calls(), ElementsAre("Error"));
    EXPECT_EQ(Drain(*f.events).size(), 1u);
  }
}

// Checks how a failed request is graded: a transient one only warns, and any other sets an error
// and queues an event.
TEST_F(ClusterHostsTest, FailedRequestWarnsWhenTransientElseErrorsWithEvent) {
  auto a = Instance("prod-a");
  struct Case {
    const char* name;
    const char* err;
    // With 0 the reply has no response at all, so only the error text can mark the failure as
    // transient.
    int status;  // 0: no reply
    bool transient;
  };
  // Each rule is met alone: the first case has the word but no status, the next two have a status
  // but not the word. 599 is the last status that counts as a server error, and "connection
  // refused" meets neither rule.
  const Case cases[] = {
      {"timeout", "Put \"https://api/v2/hosts?multi=true\": i/o timeout", 0, true},
      {"server error", "HTTP 503 Service Unavailable", 503, true},
      {"599", "HTTP 599", 599, true},
      {"client error", "HTTP 400 Bad Request", 400, false},
      {"no reply", "connection refused", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorFixture f;
    f.hosts->register_fn = [&](const api::HostAgentsRequest&) {
      api::Reply<api::HostAgentsResponse> r;
      r.err = Error::New(c.err);
      // Creating the response only for a real status also exercises the check that keeps the
      // monitor from reading an absent one.
      if (c.status) {
        r.response.emplace();
        r.response->http.status_code = c.status;
      }
      return r;
    };
    LogCapture::Scope logs;
    f.Make()->registerClusterHosts({{Identity(a), a}}, {}, f.hosts->by_id[kClusterID],
                                   f.hosts->by_id[kParentID]);
    EXPECT_TRUE(logs->Has(std::string("Error in host registration: ") + c.err)) << logs->All();
    EXPECT_FALSE(logs->Has("Registration "));
    auto events = Drain(*f.events);
    if (c.transient) {
      EXPECT_THAT(f.state->Calls(), ElementsAre("Warn"));
      EXPECT_THAT(events, IsEmpty());
    } else {
      EXPECT_THAT(f.state->Calls(), ElementsAre("Error"));
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].Type, "Host Registration");
      EXPECT_EQ(events[0].Level, "warn");
      // The event carries the bare error, without the prefix that the log line puts before it.
      EXPECT_EQ(events[0].Message, c.err);
    }
  }
}

// Runs both places that send an event with a null queue: first a request that fails, then one that
// is answered but confirms no host.
TEST_F(ClusterHostsTest, NoEventQueueMeansNoEvents) {
  auto a = Instance("prod-a");
  hosts->register_fn = [](const api::HostAgentsRequest&) {
    api::Reply<api::HostAgentsResponse> r;
    r.err = Error::New("HTTP 400");
    return r;
  };
  auto deps = Deps();
  deps.events = nullptr;
  clusterMonitorTestPeer m(deps);
  m.registerClusterHosts({{Identity(a), a}}, {}, ClusterHost(), ParentHost());
  // One host is sent and nothing comes back, so the summary path reports 1 out of 1 failed.
  hosts->register_fn = [](const api::HostAgentsRequest&) {
    return api::Reply<api::HostAgentsResponse>{};
  };
  m.registerClusterHosts({{Identity(a), a}}, {}, ClusterHost(), ParentHost());
  // Losing the queue must not lose the state change: each of the two calls still reports its
  // error.
  EXPECT_THAT(state->Calls(), ElementsAre("Error", "Error"));
}

// The same monitor deletes twice, first with success and then with an error, so the state calls
// add up across both.
TEST_F(ClusterHostsTest, DeleteLogsOutcomeAndWarnsOnFailure) {
  api::Host old = HostRecord(9, "u9", "prod-old");
  LogCapture::Scope logs;
  auto m = Make();
  m->deleteClusterHost(old);
  EXPECT_TRUE(logs->Has("[INFO] pid[")) << logs->All();
  EXPECT_TRUE(logs->Has("Deleted host id 9 prod-old(u9)"));
  EXPECT_THAT(state->Calls(), IsEmpty());

  hosts->delete_err[9] = Error::New("HTTP 404");
  m->deleteClusterHost(old);
  EXPECT_TRUE(logs->Has("Error deleting host id 9 prod-old(u9): HTTP 404"));
  EXPECT_THAT(state->Calls(), ElementsAre("Warn"));
  // Two entries for two calls show that the failed deletion was tried once and not repeated.
  EXPECT_THAT(hosts->delete_calls, ElementsAre(9u, 9u));
}

}  // namespace
}  // namespace om::agent
