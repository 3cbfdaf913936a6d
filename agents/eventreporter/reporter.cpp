#include "agents/eventreporter/reporter.h"

#include <algorithm>
#include <deque>

#include "core/chan/select.h"
#include "log/log.h"

namespace om::eventreporter {
namespace {

// Events that wait for the service are held up to the event queue's own capacity; ticks between
// two attempts grow from 1 to this many (one second each in the agent).
constexpr std::size_t kMaxWaiting = 40;
constexpr int kMaxBackoffTicks = 30;

// The service refused the event itself (a 4xx other than time-out and throttling): sending it
// again would be refused again. Every other failure may not have reached the service at all.
bool Refused(const om::Result<std::optional<api::ApiResponse>>& reply) {
  if (!reply.value) return false;
  const int code = reply.value->http.status_code;
  return code >= 400 && code <= 499 && code != 408 && code != 429;
}

enum class Outcome { kSent, kRefused, kFailed };

// One Create, logged: the first failure of an event as a warning, a failed retry at debug level.
Outcome Attempt(EventClient& client, api::Event& event, bool first) {
  auto reply = client.Create(event);
  if (!reply.err) {
    log::Printf("created event %s/%d (%s)", event.UUID, event.Start, event.Type);
    return Outcome::kSent;
  }
  if (first) {
    log::Warnln("error sending event to API:", reply.err);
  } else {
    log::Debugln("event", event.UUID, "still not sent:", reply.err);
  }
  return Refused(reply) ? Outcome::kRefused : Outcome::kFailed;
}

// Events whose sending failed, oldest first, sent again on later ticks with a growing pause so
// that an outage of the service neither loses them nor floods it. A refused event is dropped.
class Waiting {
 public:
  explicit Waiting(EventClient& client) : client_(client) {}

  // A new event goes out at once unless older ones still wait: it then waits behind them.
  void Add(api::Event event) {
    if (events_.empty()) {
      if (Attempt(client_, event, true) != Outcome::kFailed) return;
      Hold(std::move(event));
      Failed();
      return;
    }
    Hold(std::move(event));
  }

  // A tick: the waiting events go out, oldest first, until one fails again.
  void Tick() {
    if (pause_ > 0 && --pause_ > 0) return;
    Flush();
  }

  // Every waiting event, oldest first, until one fails again.
  void Flush() {
    while (!events_.empty()) {
      if (Attempt(client_, events_.front(), false) == Outcome::kFailed) return Failed();
      events_.pop_front();
    }
    backoff_ = 1;
  }

  std::size_t size() const { return events_.size(); }

 private:
  void Hold(api::Event event) {
    if (events_.size() == kMaxWaiting) {
      log::Warnf("%d events wait for the service: event %s (%s) dropped", events_.size(),
                 events_.front().UUID, events_.front().Type);
      events_.pop_front();
    }
    events_.push_back(std::move(event));
  }

  void Failed() {
    pause_ = backoff_;
    backoff_ = std::min(backoff_ * 2, kMaxBackoffTicks);
  }

  EventClient& client_;
  std::deque<api::Event> events_;
  int backoff_ = 1;  // ticks to wait after the next failure: 1, 2, 4 ... up to the maximum
  int pause_ = 0;    // ticks left before the next attempt
};

}  // namespace

bool sendEventToAPI(EventClient& client, api::Event& event) {
  return Attempt(client, event, true) == Outcome::kSent;
}

void ReportEvents(EventClient& client, chan::Queue<api::Event>& events,
                  polytick::TickQueue& ticks) {
  Waiting waiting(client);
  bool events_open = true;
  bool ticking = true;
  while (ticking) {
    chan::Select sel;
    if (events_open) {
      sel.Recv(events, [&](std::optional<api::Event> e) {
        if (e) {
          waiting.Add(std::move(*e));
        } else {
          events_open = false;
        }
      });
    }
    sel.Recv(ticks, [&](std::optional<polytick::TimePoint> t) {
      if (t) {
        waiting.Tick();
      } else {
        ticking = false;
      }
    });
    sel.Wait();
  }
  // The agent stops: one last attempt for what waits, which the exit's own deadline bounds.
  waiting.Flush();
  if (waiting.size() > 0) log::Warnln("exiting SendEvents with", waiting.size(), "unsent events");
}

}  // namespace om::eventreporter
