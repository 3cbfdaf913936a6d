// The pacing of the binary packet sender: samples of the current second are held back and spread
// over 29-millisecond ticks within the first 725 milliseconds of the second, in steps sized from a
// running estimate of points per second. Time is passed in, so the rules can be driven exactly.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>

#include "core/telemetry/sample.h"

namespace om::aggregator {

class Pacer {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SendFn = std::function<void(telemetry::Sample&)>;

  static constexpr std::chrono::nanoseconds kTick = std::chrono::milliseconds(29);
  static constexpr std::chrono::nanoseconds kWindow = std::chrono::milliseconds(725);
  static constexpr double kInitialAvg = 100;

  explicit Pacer(SendFn send) : send_(std::move(send)) {}

  // A pacing tick at wall-clock time `now`: past the first tick of the second it flushes a step,
  // and everything once the window is over.
  void OnTick(WallTime now);
  // True when a tick at `at` would surely do nothing: it falls in the first tick of its second,
  // with a millisecond to spare for the clock's drift until then.
  static bool TickIdleAt(WallTime at);
  // A sample off the queue (the self-metric already added) at wall-clock time `now`.
  void OnSample(telemetry::Sample sample, WallTime now);
  // Sends pending samples: all of them when `all` is set, else one step for the elapsed part of
  // the window (at least one sample).
  void Flush(bool all, std::chrono::nanoseconds elapsed);

  double Avg() const { return avg_; }
  int64_t SentInWindow() const { return sent_in_window_; }
  int64_t QueuedPoints() const { return queued_points_; }
  std::size_t Pending() const { return pending_.size(); }

 private:
  SendFn send_;
  std::deque<telemetry::Sample> pending_;  // oldest first
  double avg_ = kInitialAvg;               // estimated points per second
  int64_t sent_in_window_ = 0;             // points sent by paced flushes in the current window
  int64_t queued_points_ = 0;              // points queued since the estimate was last updated
};

// Nanoseconds within the second (0 to 999,999,999) and whole Unix seconds cut to 32 bits.
int64_t NanosWithinSecond(Pacer::WallTime t);
telemetry::Ts UnixSeconds(Pacer::WallTime t);

}  // namespace om::aggregator
