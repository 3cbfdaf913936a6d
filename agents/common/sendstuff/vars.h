// The variable sender: merges the host variables that producers queue into one pending batch and
// reports it to the service about 5 seconds after the last change, so that a burst of updates
// becomes one call. A failed send is retried with the same batch on a later tick.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "agents/checkin/state.h"
#include "api-client/client.h"
#include "api-client/records.h"
#include "core/chan/queue.h"
#include "core/errors/error.h"
#include "core/polytick/ticker.h"

namespace om::sendstuff {

// Where the batch goes (api_vars.h adapts the API client's host resource).
class VariablesReporter {
 public:
  virtual ~VariablesReporter() = default;
  virtual om::Result<std::optional<api::ApiResponse>> ReportVariables(
      uint64_t host_id, const api::StringMap& vars) = 0;
};

// Runs on its own task under the check-in state and ticker subscription "SendVarsToAPI" until the
// queue is closed and nothing is pending (or after the first successful send once it is closed),
// or until the ticker stops. Unsubscribes and ends its state on every way out.
void SendVarsToAPI(chan::Queue<api::StringMap>& vars, VariablesReporter& client, uint64_t host_id,
                   polytick::Ticker& ticker);

namespace internal {

struct Options {
  // Draws the spread p in [0, 599] of the retry period p + 300; uniform random when empty.
  std::function<int()> draw;
  // Called after each event the loop has handled (a map, the queue's end, a tick).
  std::function<void()> after_step;
};

// The sender's state and its reactions, one per kind of event; SendVarsToAPI runs them in a loop.
// Construction registers the check-in state and the paused subscription; destruction unsubscribes
// and ends the state.
class VarSender {
 public:
  VarSender(VariablesReporter& client, uint64_t host_id, polytick::Ticker& ticker,
            std::function<int()> draw);
  ~VarSender() noexcept(false);
  VarSender(const VarSender&) = delete;
  VarSender& operator=(const VarSender&) = delete;

  polytick::TickQueue& Ticks() { return *ticks_; }

  void OnVars(const api::StringMap& vars);
  // True when the sender is done.
  bool OnQueueClosed();
  bool OnTick();
  void OnTicksEnded();

  bool queue_open() const { return queue_open_; }
  const api::StringMap& pending() const { return pending_; }

 private:
  struct Unsubscriber {
    std::shared_ptr<polytick::Subscriber> subs;
    ~Unsubscriber() { subs->Unsubscribe(); }
  };

  VariablesReporter& client_;
  const uint64_t host_id_;
  std::function<int()> draw_;
  std::shared_ptr<checkin::State> state_;
  checkin::ExitGuard exit_state_;  // declared before the subscription: unsubscribe comes first
  Unsubscriber unsubscribe_;
  polytick::TickQueue* ticks_;
  api::StringMap pending_;
  int burst_ = 0;
  bool hammered_ = false;
  bool queue_open_ = true;
};

void SendVarsToAPI(chan::Queue<api::StringMap>& vars, VariablesReporter& client, uint64_t host_id,
                   polytick::Ticker& ticker, Options options);

}  // namespace internal
}  // namespace om::sendstuff
