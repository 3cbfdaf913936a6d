// The event reporter's client over the service's event resource.
#pragma once

#include "agents/eventreporter/reporter.h"
#include "api-client/client.h"

namespace om::eventreporter {

class ApiEventClient : public EventClient {
 public:
  // `events` (client->Events) must outlive this adapter.
  explicit ApiEventClient(api::EventsService& events) : events_(events) {}
  om::Result<std::optional<api::ApiResponse>> Create(api::Event& event) override {
    return events_.Create(event);
  }

 private:
  api::EventsService& events_;
};

}  // namespace om::eventreporter
