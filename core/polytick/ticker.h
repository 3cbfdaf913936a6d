// One base clock for the whole agent. Periodic tasks subscribe under a name and receive ticks
// through a one-slot queue each; a tick the subscriber has not taken when the next one is due is
// replaced and counted as dropped. Stop closes every queue; the finish signal fires once the last
// subscriber has unsubscribed.
//
// One lock guards the ticker and every subscription; the fan-out of a tick runs under it and only
// does queue operations that cannot wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/chan/queue.h"

namespace om::polytick {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;
using TickQueue = chan::Queue<TimePoint>;

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Marks the subscriber started and gives its tick queue; no tick arrives before the first call.
  virtual TickQueue& C() = 0;
  virtual std::string Name() const = 0;
  // Closes this subscriber's queue now; the subscription stays registered until Unsubscribe.
  virtual void Nuke() = 0;
  // Watches the share of ticks this subscriber takes in time over its last 32 deliveries (a run
  // of consecutive drops counts once); once 31 outcomes are recorded and the share falls below
  // `min_success_pct`, its queue is closed. 0 or less switches the rule off.
  virtual void NukeOnDroppedRate(int min_success_pct) = 0;
  // True once the queue was closed by the rule of NukeOnDroppedRate.
  virtual bool NukedByDroppedRate() const = 0;
  // Deliver every `period`-th base tick (0 or less pauses); `phase` base ticks of the new period
  // have already passed.
  virtual void SetPeriod(int period, int phase) = 0;
  // Idempotent.
  virtual void Unsubscribe() = 0;
};

class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual int64_t Dropped() const = 0;
  virtual std::map<std::string, int64_t> DroppedDetails() const = 0;
  virtual std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) = 0;
  virtual chan::Signal& FinishCh() = 0;
  // True while a subscription of that name is registered.
  virtual bool IsSubscribed(const std::string& name) const = 0;
  virtual void Stop() = 0;
  // Fires when Stop is first called.
  virtual chan::Signal& StopCh() = 0;
  virtual bool Stopped() const = 0;
  virtual std::shared_ptr<Subscriber> Subscribe(const std::string& name) = 0;
  virtual std::string String() const = 0;
  // Stops this ticker when `cancel` fires; gives the ticker itself. `cancel` must stay alive until
  // the ticker has stopped or is destroyed.
  virtual std::shared_ptr<Ticker> WithContext(chan::Signal& cancel) = 0;
};

// Starts the clock task. `offset` >= 0 aligns the ticks to that phase of the wall clock within the
// period (one second and one second: whole seconds) and delivers one tick at once when aligned; a
// negative offset means unaligned. The period must be positive.
std::shared_ptr<Ticker> New(Duration period, Duration offset);

// A ticker without a clock task: each Tick fans one tick out to the subscribers exactly as the
// clock task would. For tests and simulations of anything that runs on the shared ticker.
class ManualTicker : public Ticker {
 public:
  virtual void Tick(TimePoint t) = 0;
};
std::shared_ptr<ManualTicker> NewManual();

namespace internal {
// How long the clock task sleeps before its first tick so that ticks fall `offset` into each
// `period` of the wall clock, given the wall clock as nanoseconds since the Unix epoch.
Duration AlignmentWait(int64_t now_ns, Duration period, Duration offset);
}  // namespace internal

}  // namespace om::polytick
