#include "agents/om-docdb-control/monitor/cluster_monitor.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "agents/om-docdb-control/monitor/monitor_internal.h"
#include "core/digest/md5.h"
#include "core/textfmt/format.h"
#include "core/textfmt/hex.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace om::agent {

namespace internal {

std::string TrimListEnd(std::string list) {
  auto end = list.find_last_not_of(", ");
  list.erase(end == std::string::npos ? 0 : end + 1);
  return list;
}

}  // namespace internal

namespace {

// An instance in this status has no host yet and is left for a later tick.
constexpr std::string_view kCreating = "creating";

// Whether a failed service request may succeed if sent again: no reply came (a lost connection,
// a time-out, a cut body), or the service answered that it is busy (5xx, 408, 429).
bool ServiceMayAnswerLater(const std::optional<api::ApiResponse>& reply) {
  if (!reply) return true;
  const int code = reply->http.status_code;
  return code >= 500 || code == 408 || code == 429;
}

int periodInSeconds(std::chrono::nanoseconds interval) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
  return static_cast<int>(std::clamp<int64_t>(secs, INT_MIN, INT_MAX));
}

}  // namespace

std::string InstanceIdentity(uint64_t cluster_host_id, std::string_view instance_arn) {
  std::string text = "docdb/" + std::to_string(cluster_host_id) + "/";
  text += instance_arn;
  return fmt::HexLower(digest::Md5(text));
}

clusterMonitor::clusterMonitor(ClusterMonitorDeps deps) : d_(std::move(deps)) {
  if (!d_.now) d_.now = [] { return ts::Now(); };
  if (!d_.new_id) d_.new_id = [] { return uuid::Rand(); };
}

api::Event clusterMonitor::event(uint64_t host_id, std::string type, std::string level,
                                 std::string message) {
  api::Event e;
  e.Start = d_.now();
  e.UUID = d_.new_id();
  e.Host = host_id;
  e.Type = std::move(type);
  e.Level = std::move(level);
  e.Message = std::move(message);
  return e;
}

void clusterMonitor::MonitorCluster() {
  loopState loop;
  if (!start(loop)) return;
  auto& ticks = d_.subs->C();
  while (ticks.Recv()) {
    if (!tick(loop)) return;
  }
}

bool clusterMonitor::start(loopState& loop) {
  d_.subs->SetPeriod(periodInSeconds(d_.poll_interval), -1);

  auto cluster = getHost(d_.host_id);
  if (cluster.err) {
    failed(stepEnd::endMonitor, "Failed to fetch the cluster host %d: %v", d_.host_id, cluster.err);
    return false;
  }
  loop.cluster_host = std::move(cluster.value);

  auto parent = getHost(loop.cluster_host.Parent);
  if (parent.err) {
    failed(stepEnd::endMonitor, "Failed to fetch the parent host %d: %v", loop.cluster_host.Parent,
           parent.err);
    return false;
  }
  loop.parent_host = std::move(parent.value);
  return true;
}

struct clusterMonitor::tickRun {
  explicit tickRun(loopState& l) : loop(l), prev_region(l.arn.Region) {}

  loopState& loop;
  const std::string prev_region;  // of the ARN the tick before parsed
  std::string hash;               // of the shared credentials read by this tick
  // A copy of the shared credentials is due: the first check of the run, or they changed. (A
  // copy that failed is owed through loop.creds_retry.)
  bool creds_due = false;
  std::string arn_text;
  aws::DBCluster cluster;
  HostMap known;
  InstanceMap instances;
  std::string new_list;  // "name (identity), " for each described instance without a host
};

bool clusterMonitor::tick(loopState& loop) {
  using step = stepEnd (clusterMonitor::*)(tickRun&);
  static constexpr step kSteps[] = {
      &clusterMonitor::readClusterCredentials, &clusterMonitor::readClusterArn,
      &clusterMonitor::resolveDocdb,           &clusterMonitor::describeCluster,
      &clusterMonitor::awaitReadyCluster,      &clusterMonitor::reportCluster,
      &clusterMonitor::listClusterHosts,       &clusterMonitor::copyCommonCredentials,
      &clusterMonitor::describeInstances,      &clusterMonitor::registerNewInstances,
      &clusterMonitor::deleteVanishedHosts,
  };
  tickRun run(loop);
  for (step s : kSteps) {
    const stepEnd end = (this->*s)(run);
    if (end != stepEnd::proceed) return end == stepEnd::endTick;
  }
  d_.state->Ok();
  return true;
}

clusterMonitor::stepEnd clusterMonitor::readClusterCredentials(tickRun& run) {
  auto creds = d_.hosts->GetCredentials(d_.host_id, kCredentialType);
  // A reply without a map (JSON null) fails here too, with its empty error: it is not a host
  // whose ARN is missing.
  if (creds.err || !creds.value) {
    // A read the service did not answer, or answered as busy, is made again at the next tick;
    // one it refused, or answered without a map, ends the monitor.
    const bool again = creds.err && ServiceMayAnswerLater(creds.response);
    return failed(again ? stepEnd::endTick : stepEnd::endMonitor,
                  "Failed to fetch credentials for DocumentDB cluster host %d: %v", d_.host_id,
                  creds.err);
  }
  run.loop.cluster_host.Credentials = std::move(creds.value);
  run.hash = calculateCommonCredsHash(run.loop.cluster_host.Credentials);
  run.creds_due = !run.loop.prev_hash.has_value() || *run.loop.prev_hash != run.hash;
  return stepEnd::proceed;
}

clusterMonitor::stepEnd clusterMonitor::readClusterArn(tickRun& run) {
  const api::StringMap& creds = *run.loop.cluster_host.Credentials;
  auto arn_entry = creds.find("arn");
  if (arn_entry == creds.end() || arn_entry->second.empty()) {
    return failed(stepEnd::endMonitor, "DocumentDB cluster ARN is empty");
  }
  auto parsed = aws::ParseArn(arn_entry->second);
  if (parsed.err) {
    return failed(stepEnd::endMonitor, "Failed to parse DocumentDB cluster ARN: %v", parsed.err);
  }
  run.loop.arn = std::move(parsed.value);
  run.arn_text = run.loop.arn.String();
  log::Debugln("DocumentDB cluster ARN:", run.arn_text);
  return stepEnd::proceed;
}

// The service is made on the first tick and again whenever the cluster's region changes.
clusterMonitor::stepEnd clusterMonitor::resolveDocdb(tickRun& run) {
  if (d_.docdb && run.loop.arn.Region == run.prev_region) return stepEnd::proceed;
  auto resolved = d_.resolver->Resolve(run.loop.arn.Region);
  if (resolved.err) {
    return failed(stepEnd::endMonitor, "Failed to create AWS session: %v", resolved.err);
  }
  d_.docdb = std::move(resolved.value);
  return stepEnd::proceed;
}

clusterMonitor::stepEnd clusterMonitor::describeCluster(tickRun& run) {
  auto described = d_.docdb->DescribeDBClusters(aws::DescribeDBClustersInput{run.arn_text});
  if (described.err) {
    return failed(stepEnd::endMonitor, "Failed to describe DocumentDB cluster: %v", described.err);
  }
  if (described.value.DBClusters.size() != 1) {
    return failed(stepEnd::endMonitor,
                  "Describing DocumentDB cluster with ARN %s produced %d records, expected 1",
                  run.arn_text, described.value.DBClusters.size());
  }
  run.cluster = std::move(described.value.DBClusters.front());
  return stepEnd::proceed;
}

// A cluster that is not ready ends the tick quietly; its status is still the one the next tick
// compares with.
clusterMonitor::stepEnd clusterMonitor::awaitReadyCluster(tickRun& run) {
  loopState& loop = run.loop;
  const bool ready =
      checkClusterStatus(&run.cluster, loop.prev_cluster ? &*loop.prev_cluster : nullptr);
  loop.prev_cluster = run.cluster;
  if (ready) return stepEnd::proceed;
  oweCredentialCopy(run);
  return stepEnd::endTick;
}

clusterMonitor::stepEnd clusterMonitor::reportCluster(tickRun& run) {
  sendClusterVars(&run.cluster);
  sendClusterTags(run.cluster);
  return stepEnd::proceed;
}

clusterMonitor::stepEnd clusterMonitor::listClusterHosts(tickRun& run) {
  auto listed = getClusterHosts(d_.host_id);
  if (listed.err) {
    oweCredentialCopy(run);
    return failed(stepEnd::endTick, "Failed to fetch hosts for cluster %d: %v", d_.host_id,
                  listed.err);
  }
  run.known = std::move(listed.value);
  if (log::Enabled(log::kDebug)) {
    std::string list;
    for (const auto& [uuid, host] : run.known) list += fmt::Sprintf("%s (%s), ", host.Name, uuid);
    log::Debugf("Known cluster hosts: %s", internal::TrimListEnd(std::move(list)));
  }
  return stepEnd::proceed;
}

// A host that could not be read or written leaves the copy owed to a later tick, with a warning
// in the health state (the host is named in the log).
clusterMonitor::stepEnd clusterMonitor::copyCommonCredentials(tickRun& run) {
  loopState& loop = run.loop;
  if (!run.known.empty() && (run.creds_due || loop.creds_retry)) {
    auto to_update = checkCommonCredentials(run.known, run.hash);
    loop.creds_retry =
        to_update.err || setCommonCredentials(to_update.value, *loop.cluster_host.Credentials);
    if (loop.creds_retry) d_.state->Warn("");
  }
  loop.prev_hash = run.hash;
  return stepEnd::proceed;
}

void clusterMonitor::oweCredentialCopy(tickRun& run) {
  // The hash moves on, so only the retry flag can carry the copy to the next ready tick with
  // known hosts.
  run.loop.prev_hash = run.hash;
  if (run.creds_due) run.loop.creds_retry = true;
}

// An instance still being created is left for a later tick; the others are keyed by their
// identity, and those without a host yet are listed as new.
clusterMonitor::stepEnd clusterMonitor::describeInstances(tickRun& run) {
  aws::DescribeDBInstancesInput in;
  in.Filters.push_back(
      aws::Filter{"db-cluster-id", {run.cluster.DBClusterIdentifier.value_or("")}});
  auto described = d_.docdb->DescribeDBInstances(in);
  if (described.err) {
    return failed(stepEnd::endTick, "Failed to describe DocumentDB cluster instances: %v",
                  described.err);
  }
  for (auto& inst : described.value.DBInstances) {
    const std::string name = inst.DBInstanceIdentifier.value_or("");
    if (inst.DBInstanceStatus.value_or("") == kCreating) {
      log::Printf("Cluster instance %s is being created", name);
      continue;
    }
    std::string identity = InstanceIdentity(d_.host_id, inst.DBInstanceArn.value_or(""));
    if (!run.known.contains(identity)) run.new_list += fmt::Sprintf("%s (%s), ", name, identity);
    run.instances.insert_or_assign(std::move(identity), std::move(inst));
  }

  if (log::Enabled(log::kDebug)) {
    std::string list;
    for (const auto& [identity, inst] : run.instances) {
      list += fmt::Sprintf("%s (%s), ", inst.DBInstanceIdentifier.value_or(""), identity);
    }
    log::Debugf("Known instances: %s", internal::TrimListEnd(std::move(list)));
  }
  return stepEnd::proceed;
}

clusterMonitor::stepEnd clusterMonitor::registerNewInstances(tickRun& run) {
  if (run.new_list.empty()) return stepEnd::proceed;
  log::Print("New cluster instances: ", internal::TrimListEnd(std::move(run.new_list)));
  registerClusterHosts(run.instances, run.known, run.loop.cluster_host, run.loop.parent_host);
  return stepEnd::proceed;
}

clusterMonitor::stepEnd clusterMonitor::deleteVanishedHosts(tickRun& run) {
  for (const auto& [uuid, host] : run.known) {
    if (!run.instances.contains(uuid)) deleteClusterHost(host);
  }
  return stepEnd::proceed;
}

}  // namespace om::agent
