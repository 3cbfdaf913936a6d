// The service's view of the cluster: reading host records, listing the instance hosts under the
// cluster host, registering new instances with their two agents and deleting hosts whose instance
// is gone.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "agents/om-docdb-control/monitor/cluster_monitor.h"
#include "core/textfmt/format.h"
#include "log/log.h"

namespace om::agent {
namespace {

// Stamped on new hosts and also required of listed ones: were the two to differ, a host registered
// here would be dropped from the next listing and count as new again.
constexpr const char* kHostType = "docdb";
constexpr const char* kQueryAgent = "om-docdb-query";
constexpr const char* kMetricsAgent = "om-docdb-metrics";
constexpr const char* kRegistrationEvent = "Host Registration";

// The value is either a plain id, which selects one host, or an expression such as "(^42 and not
// 42)".
api::Filter hostFilter(api::FilterValue host) {
  return api::Filter{
      {"host", std::move(host)}, {"nest", std::string()}, {"noCache", std::string("true")}};
}

// Only the name and the binding are set; the other fields keep their defaults.
api::Agent siblingAgent(const char* name, const std::string& binding) {
  api::Agent a;
  a.AgentName = name;
  a.Config = api::StringMap{{"binding", binding}};
  return a;
}

// The registration of an instance that has no host yet; its endpoint must be known.
api::HostAgents newInstanceHost(const std::string& identity, const aws::DBInstance& inst,
                                const api::Host& cluster_host, const api::Host& parent_host) {
  // The caller must have checked Endpoint, since it is dereferenced here unconditionally. An
  // address or port missing inside it does not stop the registration: it becomes an empty string
  // or 0.
  const std::string address = inst.Endpoint->Address.value_or("");
  const std::string port = std::to_string(inst.Endpoint->Port.value_or(0));
  const std::string binding = address + ":" + port;

  api::HostAgents ha;
  api::Host& h = ha.host;
  h.UUID = identity;
  h.Name = inst.DBInstanceIdentifier.value_or("");
  h.Type = kHostType;
  h.Description = "DocumentDB instance listening on " + binding;
  // The new host sits beside the cluster host, under the same parent, and is tied to the cluster
  // through the Cluster field alone.
  h.Parent = cluster_host.Parent;
  h.Cluster = cluster_host.ID;
  h.Os = parent_host.Os;
  h.Arch = parent_host.Arch;
  h.Options = api::StringMap{{"query-capture", "sniff"}};
  // Address and port are the instance's own; the cluster host adds only the keys named in
  // kSharedCredentialKeys. A key it lacks stays absent, while one it holds with an empty value is
  // copied as empty.
  api::StringMap creds{{"host", address}, {"port", port}};
  if (cluster_host.Credentials) {
    for (std::string_view key : kSharedCredentialKeys) {
      auto it = cluster_host.Credentials->find(std::string(key));
      if (it != cluster_host.Credentials->end()) creds[it->first] = it->second;
    }
  }
  h.Credentials = std::move(creds);
  ha.Agents = std::vector<api::Agent>{siblingAgent(kQueryAgent, binding),
                                      siblingAgent(kMetricsAgent, binding)};
  return ha;
}

}  // namespace

// A caller must test the error first: on failure the value is a default Host, not a partial one.
Result<api::Host> clusterMonitor::getHost(uint64_t id) {
  auto reply = d_.hosts->List({hostFilter(id)});
  if (reply.err) return {api::Host{}, reply.err};
  // Also keeps front() below from being called on an empty list.
  if (reply.value.size() != 1) {
    return {api::Host{}, fmt::Errorf("unexpected response retrieving host %d", id)};
  }
  return {std::move(reply.value.front()), Error()};
}

// Returns the usable hosts keyed by UUID, the same identity that registerClusterHosts looks up. A
// host filtered out here is unknown there, so its instance is sent as a new one.
Result<HostMap> clusterMonitor::getClusterHosts(uint64_t id) {
  auto reply = d_.hosts->List({hostFilter(fmt::Sprintf("(^%d and not %d)", id, id))});
  if (reply.err) return {HostMap{}, reply.err};
  HostMap known;
  for (auto& host : reply.value) {
    // Inactive and deleted records are skipped without a log line; only a wrong type is worth a
    // warning.
    if (host.Status != 0 || host.Deleted != 0) continue;
    if (host.Type != kHostType) {
      log::Warnf("Unexpected host type %s for host %s(%s)", host.Type, host.Name, host.UUID);
      continue;
    }
    // The key is copied out first because moving the host also moves its UUID. When two hosts
    // share a UUID, the later one replaces the earlier.
    std::string uuid = host.UUID;
    known.insert_or_assign(std::move(uuid), std::move(host));
  }
  return {std::move(known), Error()};
}

// Known hosts are sent back as listed, without an agent list, and new ones with both agents. An
// instance without an endpoint is left out of the total, so it never counts as a failed
// registration.
void clusterMonitor::registerClusterHosts(const InstanceMap& instances, const HostMap& known,
                                          const api::Host& cluster_host,
                                          const api::Host& parent_host) {
  std::vector<api::HostAgents> sent;
  for (const auto& [identity, inst] : instances) {
    if (auto it = known.find(identity); it != known.end()) {
      sent.push_back(api::HostAgents{it->second, std::nullopt});
    } else if (inst.Endpoint) {
      sent.push_back(newInstanceHost(identity, inst, cluster_host, parent_host));
    } else {
      log::Warnf("DocumentDB instance %s endpoint is unknown",
                 inst.DBInstanceIdentifier.value_or(""));
    }
  }
  const size_t n = sent.size();

  // One request per kMaxHostsPerRegistration hosts; every real cluster fits in the first. Each
  // reply answers its own request item by item; a request that fails ends the registration, and
  // the hosts not registered are new again on the next tick.
  size_t successes = 0;
  size_t begin = 0;
  // The body runs once even when n is 0: one request without a list goes out, 0 of 0 succeed, and
  // the success line is logged.
  do {
    const size_t end = std::min(n, begin + kMaxHostsPerRegistration);
    auto part = registerHostsRequest(sent, begin, end, known, cluster_host);
    // The failed request has already set the state and sent any event, so the summary below is
    // skipped.
    if (!part) return;
    successes += *part;
    begin = end;
  } while (begin < n);

  // Covers rejected, mismatched and unanswered items alike: 40 sent with one conflict gives "1 out
  // of 40", one state change and at most one event.
  if (successes < n) {
    std::string text =
        fmt::Sprintf("Registration failed for %d out of %d host(s)", n - successes, n);
    (void)log::Warn(text);  // the text is already formed: not a format
    d_.state->Error("");
    if (d_.events) d_.events->Send(event(cluster_host.ID, kRegistrationEvent, "warn", text));
    return;
  }
  log::Printf("Registration successful for %d host(s)", n);
}

// Sends the items from begin up to but excluding end, and returns how many the service confirmed,
// or nullopt when the request itself failed. Zero is therefore a valid answer, not a failure to
// reply. The known map only chooses the wording of the log.
std::optional<size_t> clusterMonitor::registerHostsRequest(const std::vector<api::HostAgents>& all,
                                                           size_t begin, size_t end,
                                                           const HostMap& known,
                                                           const api::Host& cluster_host) {
  api::HostAgentsRequest req;
  req.Parent = cluster_host.Parent;
  // Copying the slice makes its indexes start at 0, as those of the reply do: item 3 of a second
  // request is all[begin + 3].
  const std::vector<api::HostAgents> sent(all.begin() + static_cast<std::ptrdiff_t>(begin),
                                          all.begin() + static_cast<std::ptrdiff_t>(end));
  // A list nothing was added to goes out as null, as the service's own clients send it.
  if (!sent.empty()) req.Data = sent;
  const size_t n = sent.size();
  auto reply = d_.hosts->RegisterMultiple(req);

  if (reply.err) {
    log::Warnf("Error in host registration: %s", reply.err);
    // A timeout is recognised by its text because it may come without a response; otherwise any
    // status from 500 to 599 counts. These only warn, while the rest, such as a 400 or a refused
    // connection, set an error and send an event.
    const bool transient = reply.err.message().find("timeout") != std::string::npos ||
                           (reply.response && reply.response->http.status_code >= 500 &&
                            reply.response->http.status_code <= 599);
    if (transient) {
      d_.state->Warn("");
      return std::nullopt;
    }
    d_.state->Error("");
    if (d_.events) {
      d_.events->Send(event(cluster_host.ID, kRegistrationEvent, "warn", reply.err.message()));
    }
    return std::nullopt;
  }

  // Static empties let the two conditionals below yield references in both branches, so the
  // reply's vectors are not copied.
  static const std::vector<api::HostAgents> kNoData;
  static const std::vector<api::Result> kNoResults;
  const auto& data = reply.value.Data ? *reply.value.Data : kNoData;
  const auto& results = reply.value.Results ? *reply.value.Results : kNoResults;
  size_t m = n;
  // Only positions present in all three lists can be compared. With 2 sent, 2 data and 1 result, m
  // is 1, and the second host counts as failed.
  if (data.size() != n || results.size() != n) {
    log::Warnf("Registration of %d host(s) returned %d data and %d result item(s)", n, data.size(),
               results.size());
    m = std::min({n, data.size(), results.size()});
  }

  size_t successes = 0;
  for (size_t j = 0; j < m; ++j) {
    const api::Host& want = sent[j].host;
    const api::Host& got = data[j].host;
    const api::Result& result = results[j];
    if (result.StatusCode != 200) {
      std::string why = result.Description.empty()
                            ? fmt::Sprintf("HTTP Status Code: %d", result.StatusCode)
                            : result.Description;
      log::Warnf("Error registering host %s: %s", want.UUID, why);
      continue;
    }
    // A 200 is not enough: the item at the same index must return the UUID and type that were
    // sent.
    if (got.UUID != want.UUID || got.Type != want.Type) {
      log::Warnf("Attempt to register %s host %s returned %s host %s (index %d)", want.Type,
                 want.UUID, got.Type, got.UUID, j);
      continue;
    }
    ++successes;
    if (known.contains(want.UUID)) {
      log::Printf("Host %s already known with id %d", want.UUID, got.ID);
    } else {
      log::Printf("Host %s registered successfully with id %d", want.UUID, got.ID);
    }
  }
  return successes;
}

// A failure only warns and leaves the record in place; nothing is retried here and no event is
// sent.
void clusterMonitor::deleteClusterHost(const api::Host& host) {
  auto reply = d_.hosts->Delete(host.ID);
  if (reply.err) {
    log::Warnf("Error deleting host id %d %s(%s): %v", host.ID, host.Name, host.UUID, reply.err);
    d_.state->Warn("");
    return;
  }
  log::Printf("Deleted host id %d %s(%s)", host.ID, host.Name, host.UUID);
}

}  // namespace om::agent
