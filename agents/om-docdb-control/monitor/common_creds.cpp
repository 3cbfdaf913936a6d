// The login settings shared by every instance of the cluster live in the cluster host's "docdb"
// credentials; these keep each instance host's copy of them in step.
#include <cstdint>
#include <string>
#include <utility>

#include "agents/om-docdb-control/monitor/cluster_monitor.h"
#include "core/digest/md5.h"
#include "log/log.h"

namespace om::agent {

// Each value enters the digest as its length (8 bytes, most significant first) followed by its
// bytes, so values that only concatenate alike ("ab"+"c" and "a"+"bc") hash differently. An
// absent key counts as an empty value, so a map without shared values hashes like an empty map.
std::string clusterMonitor::calculateCommonCredsHash(const std::optional<api::StringMap>& creds) {
  if (!creds) return {};
  std::string input;
  for (std::string_view key : kSharedCredentialKeys) {
    auto it = creds->find(std::string(key));
    const std::string_view value = it == creds->end() ? std::string_view() : it->second;
    const uint64_t len = value.size();
    for (int shift = 56; shift >= 0; shift -= 8) input += static_cast<char>((len >> shift) & 0xff);
    input += value;
  }
  return digest::Md5(input);
}

Result<HostMap> clusterMonitor::checkCommonCredentials(const HostMap& known,
                                                       const std::string& hash) {
  HostMap differing;
  for (const auto& [uuid, known_host] : known) {
    auto reply = d_.hosts->GetCredentials(known_host.ID, kCredentialType);
    if (reply.err) {
      log::Warnf("Failed retrieving credentials for host %s(%s): %v", known_host.Name,
                 known_host.UUID, reply.err);
      return {HostMap{}, reply.err};
    }
    api::Host host = known_host;
    host.Credentials = std::move(reply.value);
    if (calculateCommonCredsHash(host.Credentials) != hash) differing.insert_or_assign(uuid, host);
  }
  return {std::move(differing), Error()};
}

Error clusterMonitor::setCommonCredentials(const HostMap& hosts,
                                           const api::StringMap& cluster_creds) {
  for (const auto& [uuid, host] : hosts) {
    api::StringMap creds = host.Credentials.value_or(api::StringMap{});
    for (std::string_view key_view : kSharedCredentialKeys) {
      std::string key(key_view);
      if (auto it = cluster_creds.find(key); it != cluster_creds.end()) {
        creds[key] = it->second;
      } else {
        creds.erase(key);
      }
    }
    auto reply = d_.hosts->SetCredentials(host.ID, kCredentialType, creds);
    if (reply.err) {
      log::Warnf("Failed setting credentials for host %s(%s): %v", host.Name, host.UUID, reply.err);
      return reply.err;
    }
    log::Printf("Successfully updated common credentials for host %s(%s)", host.Name, host.UUID);
  }
  return Error();
}

}  // namespace om::agent
