// The five host operations of the service that the cluster monitor calls, as an interface so the
// monitor can be driven by a stand-in. The one real implementation forwards to the API client's
// host resource.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api-client/client.h"
#include "api-client/records.h"
#include "core/errors/error.h"

namespace om::agent {

class hostsClient {
 public:
  virtual ~hostsClient() = default;
  virtual Result<std::optional<api::ApiResponse>> Delete(uint64_t host_id) = 0;
  virtual api::Reply<std::optional<api::StringMap>> GetCredentials(uint64_t host_id,
                                                                   const std::string& type) = 0;
  virtual api::Reply<std::vector<api::Host>> List(const std::vector<api::Filter>& filters) = 0;
  virtual api::Reply<api::HostAgentsResponse> RegisterMultiple(
      const api::HostAgentsRequest& req) = 0;
  virtual Result<std::optional<api::ApiResponse>> SetCredentials(uint64_t host_id,
                                                                 const std::string& type,
                                                                 const api::StringMap& creds) = 0;
};

// The host resource of `client` as a hostsClient. The client must not be null.
std::shared_ptr<hostsClient> NewHostsClient(std::shared_ptr<api::Client> client);

}  // namespace om::agent
