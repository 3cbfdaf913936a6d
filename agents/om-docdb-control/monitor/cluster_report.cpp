// What each ready tick reports about the cluster itself: status changes as events, its settings as
// host variables and its AWS tags as host tags. Nothing is sent to the service here; the reports go
// onto the queues whose senders deliver them.
#include <re2/re2.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/om-docdb-control/monitor/cluster_monitor.h"
#include "agents/om-docdb-control/monitor/monitor_internal.h"
#include "core/textfmt/format.h"
#include "log/log.h"

namespace om::agent {
namespace {

// "key=value" passes when both parts are non-empty and made of ASCII letters, digits and . , : _ #
// -
const RE2 kTagPattern("^[0-9A-Za-z.,:_#-]+(?:=[0-9A-Za-z.,:_#-]+)??$");

// Exact, case-sensitive match against the list. A status outside it counts as ready, so a new AWS
// status, "Modifying" or an empty string lets the tick go on.
bool notReady(std::string_view status) {
  static constexpr std::string_view kNotReady[] = {
      "creating",  "deleting",         "renaming",
      "modifying", "migration-failed", "inaccessible-encryption-credentials"};
  for (std::string_view s : kNotReady) {
    if (s == status) return true;
  }
  return false;
}

// RFC 3339 in UTC with whole seconds; an absent time is the zero time of year 1.
std::string timeText(const std::optional<aws::TimePoint>& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  // Flooring drops the fraction without rounding up: 08:05:07.999 prints as 08:05:07Z.
  const auto secs = floor<seconds>(*t);
  // Flooring to the day keeps secs - day between 0 and 86399 even for times before 1970, so the
  // clock fields cannot turn negative.
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{secs - day};
  return fmt::Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                      hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// An absent field still yields a value ("", "0" or "false"), so its variable is sent and cannot be
// told apart from a real empty, zero or false setting.
std::string text(const std::optional<std::string>& v) { return v.value_or(""); }
std::string decimal(const std::optional<int64_t>& v) { return std::to_string(v.value_or(0)); }
std::string boolean(const std::optional<bool>& v) { return v.value_or(false) ? "true" : "false"; }

}  // namespace

// Returns whether the cluster is ready; a null cluster is not. The change is reported before
// readiness is decided, so a move into "deleting" still produces its event. Without a previous
// record or an event queue, a change is neither logged nor queued.
bool clusterMonitor::checkClusterStatus(const aws::DBCluster* cluster, const aws::DBCluster* prev) {
  if (!cluster) return false;
  const std::string status = cluster->Status.value_or("");
  if (prev && d_.events) {
    const std::string prev_status = prev->Status.value_or("");
    if (prev_status != status) {
      std::string message =
          fmt::Sprintf("Cluster status changed from %s to %s", prev_status, status);
      (void)log::Print(message);  // the text is already formed: not a format
      d_.events->Send(event(d_.host_id, "DocumentDB cluster status changed", "info", message));
    }
  }
  return !notReady(status);
}

void clusterMonitor::sendClusterVars(const aws::DBCluster* cluster) {
  if (!d_.vars || !cluster) return;
  const aws::DBCluster& c = *cluster;
  api::StringMap vars{
      {"docdb.BackupRetentionPeriod", decimal(c.BackupRetentionPeriod)},
      {"docdb.ClusterCreateTime", timeText(c.ClusterCreateTime)},
      {"docdb.DBClusterArn", text(c.DBClusterArn)},
      {"docdb.DBClusterIdentifier", text(c.DBClusterIdentifier)},
      {"docdb.DBClusterParameterGroup", text(c.DBClusterParameterGroup)},
      {"docdb.DBSubnetGroup", text(c.DBSubnetGroup)},
      {"docdb.DbClusterResourceId", text(c.DbClusterResourceId)},
      {"docdb.DeletionProtection", boolean(c.DeletionProtection)},
      {"docdb.Endpoint", text(c.Endpoint)},
      {"docdb.Engine", text(c.Engine)},
      {"docdb.EngineVersion", text(c.EngineVersion)},
      {"docdb.HostedZoneId", text(c.HostedZoneId)},
      {"docdb.LatestRestorableTime", timeText(c.LatestRestorableTime)},
      {"docdb.MasterUsername", text(c.MasterUsername)},
      {"docdb.MultiAZ", boolean(c.MultiAZ)},
      {"docdb.Port", decimal(c.Port)},
      {"docdb.ReaderEndpoint", text(c.ReaderEndpoint)},
      {"docdb.Status", text(c.Status)},
      {"docdb.StorageEncrypted", boolean(c.StorageEncrypted)},
  };
  // Each identifier is added with a trailing ", ", and TrimListEnd removes what is left at the
  // end. A last member without an identifier adds just a separator, so "prod-a, prod-b, , "
  // becomes "prod-a, prod-b".
  std::string members;
  for (const auto& member : c.DBClusterMembers) {
    if (!member) continue;
    const std::string id = member->DBInstanceIdentifier.value_or("");
    members += id + ", ";
    // The key is created only when a writer is found, so its absence means no writer was reported.
    // If several members claim the role, the last one wins.
    if (member->IsClusterWriter.value_or(false)) vars["docdb.DBClusterWriter"] = id;
  }
  vars["docdb.DBClusterMembers"] = internal::TrimListEnd(std::move(members));
  d_.vars->Send(std::move(vars));
}

// Needs d_.docdb to be set once a tag queue exists, because the service is called without a
// further check.
void clusterMonitor::sendClusterTags(const aws::DBCluster& cluster) {
  if (!d_.tags) return;
  auto listed =
      d_.docdb->ListTagsForResource(aws::ListTagsForResourceInput{text(cluster.DBClusterArn)});
  // A failed listing sends no payload at all, unlike a successful listing without usable tags,
  // which still sends an empty one.
  if (listed.err) {
    // The tick goes on without this tick's tags.
    failed(stepEnd::proceed, "Failed to list DocumentDB cluster tags: %v", listed.err);
    return;
  }
  std::vector<api::Tag> additions;
  int skipped = 0;
  for (const auto& tag : listed.value.TagList) {
    api::Tag t{text(tag.Key), text(tag.Value)};
    const std::string pair = t.Key + "=" + t.Value;
    // The pattern's character set has no "=", so a pair with a second one, such as "k=v=w", is
    // rejected, as is "empty=" with nothing after the sign.
    if (RE2::FullMatch(pair, kTagPattern)) {
      additions.push_back(std::move(t));
    } else {
      log::Warnf("tag %s skipped", pair);
      ++skipped;
    }
  }
  if (skipped > 0) log::Printf("Total tag(s) skipped: %d", skipped);

  api::TagsPayload payload;
  // Additions stays unset, not an empty list, when no tag passed.
  if (!additions.empty()) payload.Additions = std::move(additions);
  d_.tags->Send(std::move(payload));
}

}  // namespace om::agent
