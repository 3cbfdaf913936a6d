// The check-in over the service's API client: what the agent core and the signal handler call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agents/checkin/checkin.h"
#include "api-client/client.h"

namespace om::checkin {

// Check-ins through client->Agents.CheckIn, events through client->Events.Create.
std::shared_ptr<Service> NewApiService(std::shared_ptr<api::Client> client);

void Setup(const std::string& agent_name, const std::string& version,
           const std::string& build_version, std::shared_ptr<api::Client> client);
void SendStartupEvent(api::Client& client, uint64_t host_id, const std::string& agent_name,
                      const std::string& version);
void SendShutdownEvent(api::Client& client, uint64_t host_id, const std::string& message);

}  // namespace om::checkin
