// One base clock for the whole agent. Periodic tasks subscribe under a name and receive ticks
// through a one-slot queue each; a tick the subscriber has not taken when the next one is due is
// replaced and counted as dropped. Stop closes every queue; the finish signal fires once the last
// subscriber has unsubscribed.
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
  virtual void Nuke() = 0;
  virtual void NukeOnDroppedRate(int min_success_pct) = 0;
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
  virtual bool IsSubscribed(const std::string& name) const = 0;
  virtual void Stop() = 0;
  virtual chan::Signal& StopCh() = 0;
  virtual bool Stopped() const = 0;
  virtual std::shared_ptr<Subscriber> Subscribe(const std::string& name) = 0;
  virtual std::string String() const = 0;
};

// Starts the clock task. `offset` >= 0 aligns the ticks to that phase of the wall clock within the
// period (one second and one second: whole seconds); a negative offset means unaligned.
std::shared_ptr<Ticker> New(Duration period, Duration offset);

}  // namespace om::polytick
