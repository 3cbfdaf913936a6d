// Stand-ins for everything the cluster monitor talks to: the service's host operations, DocumentDB
// and its resolver, the ticker subscription, the health state and the log. Each records what it was
// asked, and answers from fields the test sets. Tests reach the pieces of the monitor's loop
// through clusterMonitorTestPeer.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agents/checkin/state.h"
#include "agents/om-docdb-control/monitor/cluster_monitor.h"
#include "agents/om-docdb-control/monitor/hosts_client.h"
#include "log/log.h"
#include "log/testing/log_capture.h"

namespace om::agent {

// The monitor with the pieces of its loop open, so that a test can drive each on its own.
class clusterMonitorTestPeer : public clusterMonitor {
 public:
  using clusterMonitor::clusterMonitor;
  using clusterMonitor::loopState;

  using clusterMonitor::start;
  using clusterMonitor::tick;

  using clusterMonitor::deleteClusterHost;
  using clusterMonitor::getClusterHosts;
  using clusterMonitor::getHost;
  using clusterMonitor::registerClusterHosts;

  using clusterMonitor::calculateCommonCredsHash;
  using clusterMonitor::checkCommonCredentials;
  using clusterMonitor::setCommonCredentials;

  using clusterMonitor::checkClusterStatus;
  using clusterMonitor::event;
  using clusterMonitor::sendClusterTags;
  using clusterMonitor::sendClusterVars;
};

}  // namespace om::agent

namespace om::agent::testing {

// Sets four fields and leaves Parent and Cluster at their defaults. For a host tied to the
// fixture's cluster, use MonitorFixture::KnownHost.
inline api::Host HostRecord(uint64_t id, std::string uuid, std::string name,
                            std::string type = "docdb") {
  api::Host h;
  h.ID = id;
  h.UUID = std::move(uuid);
  h.Name = std::move(name);
  h.Type = std::move(type);
  return h;
}

class FakeHosts : public hostsClient {
 public:
  // List answers a numeric "host" filter from `by_id` and a text one from `cluster_hosts`.
  std::map<uint64_t, api::Host> by_id;
  // Returned whole whatever text the filter holds, so a test that cares which cluster was asked
  // for must look at list_calls.
  std::vector<api::Host> cluster_hosts;
  // The kind of filter picks the error: get_host_err fails lookups by numeric ID, list_cluster_err
  // fails the text query. One can fail while the other still answers.
  Error get_host_err, list_cluster_err;
  // Keeps the first filter of each call; further filters are neither recorded nor used.
  std::vector<api::Filter> list_calls;

  // The service's credential store; SetCredentials writes into it when it succeeds.
  std::map<uint64_t, api::StringMap> creds;
  // Keyed by host ID, so one host can fail while the others succeed. For a write, the mere
  // presence of an entry makes SetCredentials return before it stores anything.
  std::map<uint64_t, Error> get_creds_err, set_creds_err;
  std::map<uint64_t, int> get_creds_status;  // the HTTP status of a failed read; none: no reply
  std::vector<uint64_t> get_creds_calls;
  // Logged before the error check, so a failed write appears here although creds stays unchanged.
  std::vector<std::pair<uint64_t, api::StringMap>> set_creds_calls;
  std::vector<std::string> cred_types;  // the type of every credential call

  std::map<uint64_t, Error> delete_err;
  std::vector<uint64_t> delete_calls;

  // Default: every item stored with ID 100 + its index, status 200.
  std::function<api::Reply<api::HostAgentsResponse>(const api::HostAgentsRequest&)> register_fn;
  std::vector<api::HostAgentsRequest> register_calls;

  api::Reply<std::vector<api::Host>> List(const std::vector<api::Filter>& filters) override {
    // Logged before the lookup below, where at(0) throws on an empty list, so even such a call
    // leaves a blank entry.
    list_calls.push_back(filters.empty() ? api::Filter{} : filters.front());
    api::Reply<std::vector<api::Host>> r;
    const api::FilterValue& host = filters.at(0).at("host");
    // The variant's held type decides the query. get_if matches uint64_t exactly, so an ID passed
    // as text is answered as a cluster listing, not as a lookup of one host.
    if (const uint64_t* id = std::get_if<uint64_t>(&host)) {
      r.err = get_host_err;
      // An unknown ID gives an empty list and no error, so a test makes a host missing by erasing
      // it from by_id.
      if (!r.err && by_id.contains(*id)) r.value.push_back(by_id.at(*id));
    } else {
      r.err = list_cluster_err;
      if (!r.err) r.value = cluster_hosts;
    }
    return r;
  }

  api::Reply<std::optional<api::StringMap>> GetCredentials(uint64_t id,
                                                           const std::string& type) override {
    get_creds_calls.push_back(id);
    cred_types.push_back(type);
    api::Reply<std::optional<api::StringMap>> r;
    if (auto e = get_creds_err.find(id); e != get_creds_err.end()) r.err = e->second;
    // The status is independent of the error: a status entry alone does not fail the read. To
    // imitate a refused request, set both maps for the ID, for example an error together with 404.
    if (auto c = get_creds_status.find(id); c != get_creds_status.end()) {
      r.response.emplace();
      r.response->http.status_code = c->second;
    }
    // A host without an entry answers null: no map.
    if (!r.err && creds.contains(id)) r.value = creds.at(id);
    return r;
  }

  Result<std::optional<api::ApiResponse>> SetCredentials(uint64_t id, const std::string& type,
                                                         const api::StringMap& m) override {
    set_creds_calls.emplace_back(id, m);
    cred_types.push_back(type);
    if (auto e = set_creds_err.find(id); e != set_creds_err.end()) return {std::nullopt, e->second};
    // Replaces the host's whole map instead of merging keys, and a later GetCredentials for the
    // same ID returns it.
    creds[id] = m;
    return {};
  }

  Result<std::optional<api::ApiResponse>> Delete(uint64_t id) override {
    delete_calls.push_back(id);
    // Leaves by_id and cluster_hosts alone, so a deleted host is still listed at the next tick
    // unless the test removes it.
    if (auto e = delete_err.find(id); e != delete_err.end()) return {std::nullopt, e->second};
    return {};
  }

  api::Reply<api::HostAgentsResponse> RegisterMultiple(const api::HostAgentsRequest& req) override {
    register_calls.push_back(req);
    if (register_fn) return register_fn(req);
    return EchoReply(req);
  }

  // What a service that accepts every item answers.
  static api::Reply<api::HostAgentsResponse> EchoReply(const api::HostAgentsRequest& req) {
    api::Reply<api::HostAgentsResponse> r;
    r.value.Data.emplace();
    r.value.Results.emplace();
    // Both branches yield a temporary vector, either a copy of the items or an empty one, and
    // binding it to a const reference keeps it alive until the function returns. A request without
    // Data is thus answered with present but empty lists.
    const auto& data = req.Data ? *req.Data : std::vector<api::HostAgents>{};
    for (size_t j = 0; j < data.size(); ++j) {
      api::HostAgents stored = data[j];
      // Items that already have an ID keep it, the others are numbered by position: IDs 0, 55, 0
      // become 100, 55, 102. Numbering restarts with each call, so two calls with one new host
      // each both answer 100.
      if (stored.host.ID == 0) stored.host.ID = 100 + j;
      r.value.Data->push_back(stored);
      // Pushed together with the stored item, so Results[j] is the outcome for Data[j].
      r.value.Results->push_back(api::Result{200, ""});
    }
    return r;
  }
};

// Answers each operation from one list and one error, and a set error wins over the list. The
// inputs are recorded but never used to select: any cluster identifier, instance query or resource
// name gets the same full list.
class FakeDocdb : public aws::DocdbService {
 public:
  std::vector<aws::DBCluster> clusters;
  Error clusters_err;
  std::vector<aws::DBInstance> instances;
  Error instances_err;
  std::vector<aws::Tag> tags;
  Error tags_err;
  std::vector<std::string> describe_cluster_calls;  // cluster identifiers
  std::vector<aws::DescribeDBInstancesInput> instance_calls;
  std::vector<std::string> tag_calls;  // resource names

  Result<aws::DescribeDBClustersOutput> DescribeDBClusters(
      const aws::DescribeDBClustersInput& in) override {
    describe_cluster_calls.push_back(in.DBClusterIdentifier);
    if (clusters_err) return {{}, clusters_err};
    return {aws::DescribeDBClustersOutput{clusters}, {}};
  }
  Result<aws::DescribeDBInstancesOutput> DescribeDBInstances(
      const aws::DescribeDBInstancesInput& in) override {
    instance_calls.push_back(in);
    if (instances_err) return {{}, instances_err};
    return {aws::DescribeDBInstancesOutput{instances}, {}};
  }
  Result<aws::ListTagsForResourceOutput> ListTagsForResource(
      const aws::ListTagsForResourceInput& in) override {
    tag_calls.push_back(in.ResourceName);
    if (tags_err) return {{}, tags_err};
    return {aws::ListTagsForResourceOutput{tags}, {}};
  }
};

// Hands out one service per region, made on first use.
class FakeResolver : public aws::DocdbResolver {
 public:
  std::map<std::string, std::shared_ptr<FakeDocdb>> services;
  std::vector<std::string> calls;
  Error err;

  // Returns the same object for a region each time, so a test can change what the service answers
  // before or after the monitor has resolved it. operator[] first inserts a null pointer, which
  // the check then fills.
  std::shared_ptr<FakeDocdb> For(const std::string& region) {
    auto& s = services[region];
    if (!s) s = std::make_shared<FakeDocdb>();
    return s;
  }
  // The region is logged even when err is set, but in that case no service is created for it.
  Result<std::shared_ptr<aws::DocdbService>> Resolve(const std::string& region) override {
    calls.push_back(region);
    if (err) return {nullptr, err};
    return {For(region), {}};
  }
};

// Produces no ticks of its own: the monitor sees what the test puts into the queue. The calls that
// would change or end a real subscription do nothing, except that SetPeriod records its arguments.
class FakeSubscriber : public polytick::Subscriber {
 public:
  polytick::TickQueue ticks{16};
  std::vector<std::pair<int, int>> periods;

  polytick::TickQueue& C() override { return ticks; }
  std::string Name() const override { return "MonitorDocumentDBCluster"; }
  void Nuke() override {}
  void NukeOnDroppedRate(int) override {}
  bool NukedByDroppedRate() const override { return false; }
  void SetPeriod(int period, int phase) override { periods.emplace_back(period, phase); }
  void Unsubscribe() override {}
};

// Records "Ok", "Warn" and "Error" reports (with their messages after a colon when not empty).
class FakeState : public checkin::State {
 public:
  // A false value is recorded as plain "Warn", the same text as a Warn call with an empty message.
  void CondOk(bool ok) override { Add(ok ? "Ok" : "Warn", ""); }
  void Error(const std::string& m) override { Add("Error", m); }
  void Exit() override { Add("Exit", ""); }
  // Stays empty whatever was reported; tests read the history through Calls.
  std::string Get() const override { return {}; }
  std::string Name() const override { return "MonitorDocumentDBCluster"; }
  void Ok() override { Add("Ok", ""); }
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(const std::string& m) override { Add("Unfinished", m); }
  void Warn(const std::string& m) override { Add("Warn", m); }

  // Returns a copy made under the lock, so a test can inspect it while another thread goes on
  // reporting.
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }

 private:
  // Warn("slow") is stored as "Warn:slow". The monitor's failed helper reports an empty message,
  // so a failed step is stored as plain "Error", with its reason found in the log.
  void Add(const std::string& what, const std::string& m) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(m.empty() ? what : what + ":" + m);
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

using log::testing::LogCapture;

// Removes what it returns, so a second call yields just the values that arrived in between. Any
// status other than kValue ends the loop.
template <class T>
std::vector<T> Drain(chan::Queue<T>& q) {
  std::vector<T> out;
  // Reused for each receive: after the move its content is unspecified, and the next received
  // value overwrites it. T must therefore be default-constructible.
  T v{};
  while (q.TryRecv(v) == chan::RecvStatus::kValue) out.push_back(std::move(v));
  return out;
}

// A monitor for cluster host 42 under parent 7, with every queue present and fixed clock and ids.
struct MonitorFixture {
  static constexpr uint64_t kClusterID = 42;
  static constexpr uint64_t kParentID = 7;
  // The region inside, us-east-1, is also the default of Docdb, so the service that tests fill is
  // the one for this ARN's region.
  static constexpr const char* kArn = "arn:aws:rds:us-east-1:123456789012:cluster:prod";
  using loopState = clusterMonitorTestPeer::loopState;

  std::shared_ptr<FakeSubscriber> subs = std::make_shared<FakeSubscriber>();
  std::shared_ptr<FakeHosts> hosts = std::make_shared<FakeHosts>();
  std::shared_ptr<chan::Queue<api::Event>> events = std::make_shared<chan::Queue<api::Event>>(40);
  std::shared_ptr<chan::Queue<api::StringMap>> vars =
      std::make_shared<chan::Queue<api::StringMap>>(10);
  // Roomier than the agent's one-slot tag source, so ticks can run without a reader.
  std::shared_ptr<chan::Queue<api::TagsPayload>> tags =
      std::make_shared<chan::Queue<api::TagsPayload>>(8);
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  // Read when Deps runs, so a test changes it before calling Make.
  std::chrono::nanoseconds poll = std::chrono::seconds(60);

  // Sets up a healthy cluster: both host records, the cluster's login settings and one "available"
  // cluster. There are no instances, tags or known instance hosts, so tests add these themselves.
  MonitorFixture() {
    api::Host cluster;
    cluster.ID = kClusterID;
    cluster.Parent = kParentID;
    cluster.Name = "prod-cluster";
    api::Host parent;
    parent.ID = kParentID;
    parent.Name = "agent-box";
    parent.Os = "windows";
    parent.Arch = "amd64";
    hosts->by_id[kClusterID] = cluster;
    hosts->by_id[kParentID] = parent;
    // Host 42 alone has credentials at first; a read for an instance host answers no map until
    // something is stored for it.
    hosts->creds[kClusterID] = {{"arn", kArn}, {"user", "admin"}, {"pass", "s3cret"}};
    Docdb()->clusters = {Cluster("available")};
  }

  std::shared_ptr<FakeDocdb> Docdb(const std::string& region = "us-east-1") {
    return resolver->For(region);
  }

  static aws::DBCluster Cluster(const std::string& status) {
    aws::DBCluster c;
    c.Status = status;
    c.DBClusterIdentifier = "prod";
    c.DBClusterArn = kArn;
    return c;
  }
  static aws::DBInstance Instance(const std::string& name,
                                  const std::string& status = "available") {
    aws::DBInstance i;
    i.DBInstanceIdentifier = name;
    // Built from the name, so instances with different names also differ in ARN, which feeds
    // Identity.
    i.DBInstanceArn = "arn:aws:rds:us-east-1:123456789012:db:" + name;
    i.DBInstanceStatus = status;
    i.Endpoint = aws::Endpoint{name + ".docdb.example", 27017};
    return i;
  }
  // Calls InstanceIdentity instead of repeating its rule. A missing ARN counts as empty text, so
  // two instances without one get the same identity.
  static std::string Identity(const aws::DBInstance& i) {
    return InstanceIdentity(kClusterID, i.DBInstanceArn.value_or(""));
  }
  // A live instance host as the service lists it.
  static api::Host KnownHost(uint64_t id, const aws::DBInstance& i) {
    // The UUID is taken from the instance as it is now. If a test changes the ARN afterwards, this
    // record no longer matches the instance.
    api::Host h;
    h.ID = id;
    h.UUID = Identity(i);
    h.Name = i.DBInstanceIdentifier.value_or("");
    h.Type = "docdb";
    h.Parent = kParentID;
    h.Cluster = kClusterID;
    return h;
  }

  // Passes shared pointers, so the monitor and the test use the same fakes and queues, and changes
  // made through the fixture reach a monitor that already exists.
  ClusterMonitorDeps Deps() {
    ClusterMonitorDeps d;
    d.subs = subs;
    d.poll_interval = poll;
    d.hosts = hosts;
    d.events = events;
    d.vars = vars;
    d.tags = tags;
    d.state = state;
    d.host_id = kClusterID;
    d.resolver = resolver;
    d.now = [] { return uint32_t{1700000000}; };
    // The same ID comes back on each call, which lets a test compare whole records but not tell
    // two of them apart by ID.
    d.new_id = [] { return std::string("0123456789abcdef0123456789abcdef"); };
    return d;
  }
  // A second monitor from the same fixture shares the fakes, so recorded calls and queued values
  // from the first are still there.
  std::unique_ptr<clusterMonitorTestPeer> Make() {
    return std::make_unique<clusterMonitorTestPeer>(Deps());
  }
};

}  // namespace om::agent::testing
