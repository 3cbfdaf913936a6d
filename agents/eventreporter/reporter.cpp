#include "agents/eventreporter/reporter.h"

#include "core/chan/select.h"
#include "log/log.h"

namespace om::eventreporter {

bool sendEventToAPI(EventClient& client, api::Event& event) {
  if (Error err = client.Create(event).err) {
    log::Warnln("error sending event to API:", err);
    return false;
  }
  log::Printf("created event %s/%d (%s)", event.UUID, event.Start, event.Type);
  return true;
}

void ReportEvents(EventClient& client, chan::Queue<api::Event>& events,
                  polytick::TickQueue& ticks) {
  bool events_open = true;
  bool ticking = true;
  while (ticking) {
    chan::Select sel;
    if (events_open) {
      sel.Recv(events, [&](std::optional<api::Event> e) {
        if (e) {
          sendEventToAPI(client, *e);
        } else {
          events_open = false;
        }
      });
    }
    sel.Recv(ticks, [&](std::optional<polytick::TimePoint> t) {
      if (!t) ticking = false;
    });
    sel.Wait();
  }
}

}  // namespace om::eventreporter
