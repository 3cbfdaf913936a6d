// The cluster monitor: once per poll period it reads the cluster's ARN from the cluster host's
// credentials, describes the cluster and its instances through AWS and keeps the service in step:
// every instance is a "docdb" host under the cluster host, hosts whose instance is gone are
// deleted, the shared login settings are copied to the instance hosts when they change, and the
// cluster's status changes, variables and tags are queued for their senders.
//
//   agent::clusterMonitor monitor(std::move(deps));
//   monitor.MonitorCluster();  // returns when the tick queue ends or a failure ends the monitor
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/state.h"
#include "agents/om-docdb-control/monitor/hosts_client.h"
#include "api-client/records.h"
#include "aws/docdb_service.h"
#include "core/chan/queue.h"
#include "core/errors/error.h"
#include "core/polytick/ticker.h"
#include "log/log.h"

namespace om::agent {

// The login settings every instance of the cluster shares, in the order they are compared.
inline constexpr std::array<std::string_view, 4> kSharedCredentialKeys = {"user", "pass",
                                                                          "sslEnabled", "sslKey"};
// The credential type of the cluster host and of every instance host.
inline constexpr const char* kCredentialType = "docdb";
// Hosts sent in one registration request. A DocumentDB cluster holds at most 16 instances, so a
// real cluster always registers in one request (about 1 KB of JSON per host); a larger list, which
// only a malformed or hostile reply could give, goes out in several requests of this size.
inline constexpr size_t kMaxHostsPerRegistration = 16;

using HostMap = std::map<std::string, api::Host>;            // UUID -> host
using InstanceMap = std::map<std::string, aws::DBInstance>;  // identity -> instance

struct ClusterMonitorDeps {
  std::shared_ptr<polytick::Subscriber> subs;  // "MonitorDocumentDBCluster"
  std::chrono::nanoseconds poll_interval = std::chrono::seconds(60);
  std::shared_ptr<hostsClient> hosts;
  std::shared_ptr<chan::Queue<api::Event>> events;      // may be null
  std::shared_ptr<chan::Queue<api::StringMap>> vars;    // may be null
  std::shared_ptr<chan::Queue<api::TagsPayload>> tags;  // null when cloud tags are off
  std::shared_ptr<checkin::State> state;
  uint64_t host_id = 0;  // the cluster host
  std::shared_ptr<aws::DocdbResolver> resolver;
  std::shared_ptr<aws::DocdbService> docdb;  // normally null: the first tick resolves it
  // Current Unix time in seconds and a new event identifier (32 lower-case hex digits); ts::Now
  // and uuid::Rand when not set.
  std::function<uint32_t()> now;
  std::function<std::string()> new_id;
};

// The MD5 digest of "docdb/<cluster host ID>/<instance ARN>" in lower-case hex: the UUID under
// which an instance's host is registered, stable across ticks and restarts.
std::string InstanceIdentity(uint64_t cluster_host_id, std::string_view instance_arn);

class clusterMonitor {
 public:
  explicit clusterMonitor(ClusterMonitorDeps deps);
  clusterMonitor(const clusterMonitor&) = delete;
  clusterMonitor& operator=(const clusterMonitor&) = delete;

  // Runs the loop on the calling task until the tick queue ends or a failure that the monitor
  // cannot ride out (its health state then holds the error and the reason is logged).
  void MonitorCluster();

 private:
  // The tests drive each piece of the loop on its own through this peer (monitor_fakes_test.h).
  friend class clusterMonitorTestPeer;

  // Everything `MonitorCluster` keeps from one tick to the next.
  struct loopState {
    api::Host cluster_host;
    api::Host parent_host;
    std::optional<std::string> prev_hash;  // credential hash of the previous tick
    std::optional<aws::DBCluster> prev_cluster;
    aws::Arn arn;              // parsed by the latest tick; empty at first
    bool creds_retry = false;  // a shared-credential copy is owed
  };
  // What one tick learns on its way, step by step (cluster_monitor.cpp).
  struct tickRun;
  // Where a step leaves the tick: on to the next step, at its end (the monitor waits for the next
  // tick), or at the end of the monitor.
  enum class stepEnd { proceed, endTick, endMonitor };

  // Sets the tick period and fetches the cluster host and its parent. False ends the monitor.
  bool start(loopState& loop);
  // One poll of the cluster. False ends the monitor.
  bool tick(loopState& loop);

  // The steps of a tick, in their order, each with what ends the tick or the monitor there.
  // Ends the tick when the service may answer later (no reply, or busy), else the monitor.
  stepEnd readClusterCredentials(tickRun& run);
  stepEnd readClusterArn(tickRun& run);   // no ARN or a bad one: ends the monitor
  stepEnd resolveDocdb(tickRun& run);     // first tick and region change; failure ends the monitor
  stepEnd describeCluster(tickRun& run);  // failure, or not exactly one cluster: ends the monitor
  stepEnd awaitReadyCluster(tickRun& run);      // a cluster not ready ends the tick
  stepEnd reportCluster(tickRun& run);          // variables and tags; goes on whatever happens
  stepEnd listClusterHosts(tickRun& run);       // failure ends the tick
  stepEnd copyCommonCredentials(tickRun& run);  // goes on; a failed copy is owed to a later tick
  stepEnd describeInstances(tickRun& run);      // failure ends the tick
  stepEnd registerNewInstances(tickRun& run);   // goes on whatever happens
  stepEnd deleteVanishedHosts(tickRun& run);    // goes on whatever happens
  // A tick that ends before the credential step still owes the copy it was due to make.
  static void oweCredentialCopy(tickRun& run);

  // A failed step: the health state shows an error and the reason is logged as a warning;
  // returns `end`, where the failure leaves the tick (monitor_internal.h).
  template <class... A>
  stepEnd failed(stepEnd end, log::Format why, const A&... args);

  Result<api::Host> getHost(uint64_t id);
  // The live "docdb" hosts registered under the cluster host, by UUID.
  Result<HostMap> getClusterHosts(uint64_t id);
  void registerClusterHosts(const InstanceMap& instances, const HostMap& known,
                            const api::Host& cluster_host, const api::Host& parent_host);
  // Registers all[begin, end) in one request and logs each item's outcome: the number registered,
  // or nothing when the request failed (logged, with the health state and the event set).
  std::optional<size_t> registerHostsRequest(const std::vector<api::HostAgents>& all, size_t begin,
                                             size_t end, const HostMap& known,
                                             const api::Host& cluster_host);
  void deleteClusterHost(const api::Host& host);

  // Fingerprint of the shared part of a credential map; empty for no map.
  static std::string calculateCommonCredsHash(const std::optional<api::StringMap>& creds);
  // The known hosts whose shared credentials differ from `hash`, each with its current map.
  Result<HostMap> checkCommonCredentials(const HostMap& known, const std::string& hash);
  Error setCommonCredentials(const HostMap& hosts, const api::StringMap& cluster_creds);

  // Reports a status change and tells whether the cluster is ready for the rest of the tick.
  bool checkClusterStatus(const aws::DBCluster* cluster, const aws::DBCluster* prev);
  void sendClusterVars(const aws::DBCluster* cluster);
  void sendClusterTags(const aws::DBCluster& cluster);

  api::Event event(uint64_t host_id, std::string type, std::string level, std::string message);

  ClusterMonitorDeps d_;
};

}  // namespace om::agent
