// The event reporter: the one task that sends the agent's events to the service, one at a time,
// in the order they were queued, until the shared ticker stops.
#pragma once

#include <optional>

#include "api-client/client.h"
#include "api-client/records.h"
#include "core/chan/queue.h"
#include "core/errors/error.h"
#include "core/polytick/ticker.h"

namespace om::eventreporter {

// Where events leave (api_events.h adapts the API client's event resource).
class EventClient {
 public:
  virtual ~EventClient() = default;
  virtual om::Result<std::optional<api::ApiResponse>> Create(api::Event& event) = 0;
};

// Sends every event taken from `events` at once; a closed event queue is left alone. Returns when
// `ticks` ends; events still queued then are not sent.
void ReportEvents(EventClient& client, chan::Queue<api::Event>& events, polytick::TickQueue& ticks);

// One Create, logged ("created event <uuid>/<start> (<type>)" or a warning); never retried.
bool sendEventToAPI(EventClient& client, api::Event& event);

}  // namespace om::eventreporter
