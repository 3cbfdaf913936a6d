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

// Sends every event taken from `events` at once; a closed event queue is left alone. An event
// whose sending failed other than by the service refusing it (a 4xx but 408 and 429) waits, with
// the events after it, and is sent again on a later tick (after 1, 2, 4 ... up to 30 ticks), so
// that a lost request loses no event; at most 40 wait, the oldest giving way. Returns when
// `ticks` ends, after one last attempt for the events waiting (a warning counts those still
// unsent); events still in the queue then are not sent.
void ReportEvents(EventClient& client, chan::Queue<api::Event>& events, polytick::TickQueue& ticks);

// One Create, logged ("created event <uuid>/<start> (<type>)" or a warning).
bool sendEventToAPI(EventClient& client, api::Event& event);

}  // namespace om::eventreporter
