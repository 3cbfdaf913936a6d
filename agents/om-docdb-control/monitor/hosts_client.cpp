/*
 * Puts the API client's host resource behind hostsClient by forwarding each call with its
 * arguments unchanged and handing back the reply or error as it came, so retries, logging and
 * error handling are left to the caller.
 */
#include "agents/om-docdb-control/monitor/hosts_client.h"

#include <utility>

namespace om::agent {
namespace {

class apiHostsClient : public hostsClient {
 public:
  explicit apiHostsClient(std::shared_ptr<api::Client> client) : client_(std::move(client)) {}

  Result<std::optional<api::ApiResponse>> Delete(uint64_t host_id) override {
    return client_->Hosts.Delete(host_id);
  }
  api::Reply<std::optional<api::StringMap>> GetCredentials(uint64_t host_id,
                                                           const std::string& type) override {
    return client_->Hosts.GetCredentials(host_id, type);
  }
  api::Reply<std::vector<api::Host>> List(const std::vector<api::Filter>& filters) override {
    return client_->Hosts.List(filters);
  }
  api::Reply<api::HostAgentsResponse> RegisterMultiple(const api::HostAgentsRequest& req) override {
    return client_->Hosts.RegisterMultiple(req);
  }
  Result<std::optional<api::ApiResponse>> SetCredentials(uint64_t host_id, const std::string& type,
                                                         const api::StringMap& creds) override {
    return client_->Hosts.SetCredentials(host_id, type, creds);
  }

 private:
  // Each method dereferences this without a check, which is why the factory demands a non-null
  // client. Shared ownership keeps the client alive for as long as this object exists.
  std::shared_ptr<api::Client> client_;
};

}  // namespace

std::shared_ptr<hostsClient> NewHostsClient(std::shared_ptr<api::Client> client) {
  return std::make_shared<apiHostsClient>(std::move(client));
}

}  // namespace om::agent
