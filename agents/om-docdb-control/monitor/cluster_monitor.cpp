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
    d_.state->Error("");
    log::Warnf("Failed to fetch the cluster host %d: %v", d_.host_id, cluster.err);
    return false;
  }
  loop.cluster_host = std::move(cluster.value);

  auto parent = getHost(loop.cluster_host.Parent);
  if (parent.err) {
    d_.state->Error("");
    log::Warnf("Failed to fetch the parent host %d: %v", loop.cluster_host.Parent, parent.err);
    return false;
  }
  loop.parent_host = std::move(parent.value);
  return true;
}

bool clusterMonitor::tick(loopState& loop) {
  const aws::Arn prev_arn = loop.arn;

  auto creds = d_.hosts->GetCredentials(d_.host_id, kCredentialType);
  // A reply without a map (JSON null) fails here too, with its empty error: it is not a host
  // whose ARN is missing.
  if (creds.err || !creds.value) {
    d_.state->Error("");
    log::Warnf("Failed to fetch credentials for DocumentDB cluster host %d: %v", d_.host_id,
               creds.err);
    // A read the service did not answer, or answered as busy, is made again at the next tick;
    // one it refused, or answered without a map, ends the monitor.
    return creds.err && ServiceMayAnswerLater(creds.response);
  }
  loop.cluster_host.Credentials = std::move(creds.value);
  const api::StringMap& cluster_creds = *loop.cluster_host.Credentials;

  auto arn_entry = cluster_creds.find("arn");
  if (arn_entry == cluster_creds.end() || arn_entry->second.empty()) {
    d_.state->Error("");
    log::Warn("DocumentDB cluster ARN is empty");
    return false;
  }
  auto parsed = aws::ParseArn(arn_entry->second);
  if (parsed.err) {
    d_.state->Error("");
    log::Warnf("Failed to parse DocumentDB cluster ARN: %v", parsed.err);
    return false;
  }
  loop.arn = std::move(parsed.value);
  const std::string arn_text = loop.arn.String();
  log::Debugln("DocumentDB cluster ARN:", arn_text);

  const std::string hash = calculateCommonCredsHash(loop.cluster_host.Credentials);
  const bool creds_changed = loop.prev_hash.has_value() && *loop.prev_hash != hash;
  // A copy is due on the first check of the run, after a change, or after a failed attempt.
  const bool creds_due = !loop.prev_hash.has_value() || creds_changed;
  // A tick that ends before the copy step still owes the copy it was due to make: the hash moves
  // on, so only the retry flag can carry it to the next ready tick with known hosts.
  auto end_before_copy = [&] {
    loop.prev_hash = hash;
    if (creds_due) loop.creds_retry = true;
  };

  if (!d_.docdb || loop.arn.Region != prev_arn.Region) {
    auto resolved = d_.resolver->Resolve(loop.arn.Region);
    if (resolved.err) {
      d_.state->Error("");
      log::Warnf("Failed to create AWS session: %v", resolved.err);
      return false;
    }
    d_.docdb = std::move(resolved.value);
  }

  auto described = d_.docdb->DescribeDBClusters(aws::DescribeDBClustersInput{arn_text});
  if (described.err) {
    d_.state->Error("");
    log::Warnf("Failed to describe DocumentDB cluster: %v", described.err);
    return false;
  }
  if (described.value.DBClusters.size() != 1) {
    d_.state->Error("");
    log::Warnf("Describing DocumentDB cluster with ARN %s produced %d records, expected 1",
               arn_text, described.value.DBClusters.size());
    return false;
  }
  aws::DBCluster cluster = std::move(described.value.DBClusters.front());

  if (!checkClusterStatus(&cluster, loop.prev_cluster ? &*loop.prev_cluster : nullptr)) {
    end_before_copy();
    loop.prev_cluster = std::move(cluster);
    return true;
  }

  sendClusterVars(&cluster);
  sendClusterTags(cluster);

  auto known_result = getClusterHosts(d_.host_id);
  const std::string cluster_identifier = cluster.DBClusterIdentifier.value_or("");
  loop.prev_cluster = std::move(cluster);
  if (known_result.err) {
    d_.state->Error("");
    log::Warnf("Failed to fetch hosts for cluster %d: %v", d_.host_id, known_result.err);
    end_before_copy();
    return true;
  }
  const HostMap& known = known_result.value;

  if (log::Enabled(log::kDebug)) {
    std::string list;
    for (const auto& [uuid, host] : known) list += fmt::Sprintf("%s (%s), ", host.Name, uuid);
    log::Debugf("Known cluster hosts: %s", internal::TrimListEnd(std::move(list)));
  }

  if (!known.empty() && (creds_due || loop.creds_retry)) {
    auto to_update = checkCommonCredentials(known, hash);
    if (to_update.err) {
      d_.state->Warn("");
      loop.creds_retry = true;
    } else if (setCommonCredentials(to_update.value, cluster_creds)) {
      d_.state->Warn("");
      loop.creds_retry = true;
    } else {
      loop.creds_retry = false;
    }
  }

  aws::DescribeDBInstancesInput instances_in;
  instances_in.Filters.push_back(aws::Filter{"db-cluster-id", {cluster_identifier}});
  auto instances = d_.docdb->DescribeDBInstances(instances_in);
  loop.prev_hash = hash;
  if (instances.err) {
    d_.state->Error("");
    log::Warnf("Failed to describe DocumentDB cluster instances: %v", instances.err);
    return true;
  }

  InstanceMap instance_map;
  std::string new_list;
  int new_count = 0;
  for (auto& inst : instances.value.DBInstances) {
    const std::string name = inst.DBInstanceIdentifier.value_or("");
    if (inst.DBInstanceStatus.value_or("") == kCreating) {
      log::Printf("Cluster instance %s is being created", name);
      continue;
    }
    std::string identity = InstanceIdentity(d_.host_id, inst.DBInstanceArn.value_or(""));
    if (!known.contains(identity)) {
      ++new_count;
      new_list += fmt::Sprintf("%s (%s), ", name, identity);
    }
    instance_map.insert_or_assign(std::move(identity), std::move(inst));
  }

  if (log::Enabled(log::kDebug)) {
    std::string list;
    for (const auto& [identity, inst] : instance_map) {
      list += fmt::Sprintf("%s (%s), ", inst.DBInstanceIdentifier.value_or(""), identity);
    }
    log::Debugf("Known instances: %s", internal::TrimListEnd(std::move(list)));
  }

  if (new_count > 0) {
    log::Print("New cluster instances: ", internal::TrimListEnd(std::move(new_list)));
    registerClusterHosts(instance_map, known, loop.cluster_host, loop.parent_host);
  }

  for (const auto& [uuid, host] : known) {
    if (!instance_map.contains(uuid)) deleteClusterHost(host);
  }

  d_.state->Ok();
  return true;
}

}  // namespace om::agent
