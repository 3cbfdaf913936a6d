/*
 * Connects the check-in to the API client. A small adapter implements the check-in's Service
 * interface by forwarding its two calls to the client, and the functions taking a client wrap it
 * and pass on to the Service versions. Setup stores a shared adapter, whereas the two event
 * senders use one on the stack that ends with the call.
 */
#include "agents/checkin/api_service.h"

namespace om::checkin {
namespace {

class ApiService : public Service {
 public:
  // `owner` keeps the client alive when the service is stored; it may be empty for a
  // short-lived adapter over a client the caller holds.
  ApiService(api::Client& client, std::shared_ptr<api::Client> owner)
      : client_(client), owner_(std::move(owner)) {}

  Reply CheckIn(uint64_t host_id, const std::string& agent,
                const api::AgentStatus& status) override {
    return client_.Agents.CheckIn(host_id, agent, status);
  }
  Reply CreateEvent(api::Event& event) override { return client_.Events.Create(event); }

 private:
  api::Client& client_;
  std::shared_ptr<api::Client> owner_;
};

}  // namespace

std::shared_ptr<Service> NewApiService(std::shared_ptr<api::Client> client) {
  // The adapter keeps both this reference and the shared pointer behind it, so the client lives at
  // least as long as the adapter. `client` must not be null.
  api::Client& ref = *client;
  return std::make_shared<ApiService>(ref, std::move(client));
}

void Setup(const std::string& agent_name, const std::string& version,
           const std::string& build_version, std::shared_ptr<api::Client> client) {
  Setup(agent_name, version, build_version, NewApiService(std::move(client)));
}

void SendStartupEvent(api::Client& client, uint64_t host_id, const std::string& agent_name,
                      const std::string& version) {
  ApiService service(client, nullptr);
  SendStartupEvent(static_cast<Service&>(service), host_id, agent_name, version);
}

void SendShutdownEvent(api::Client& client, uint64_t host_id, const std::string& message) {
  ApiService service(client, nullptr);
  SendShutdownEvent(static_cast<Service&>(service), host_id, message);
}

}  // namespace om::checkin
