/*
 * Holds samples of the current second in a queue and releases them from OnTick in steps, or all at
 * once when the window is over. OnSample sends old or late samples directly and, once past the
 * window, updates the estimate that sizes the steps. There is no locking here, so calls must not
 * overlap.
 */
#include "core/aggregator/pacer.h"

#include <algorithm>

namespace om::aggregator {

namespace {
constexpr int64_t kNanosPerSecond = 1'000'000'000;
}

int64_t NanosWithinSecond(Pacer::WallTime t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  ns %= kNanosPerSecond;
  // The remainder is negative before 1970: -1 ns becomes 999,999,999.
  return ns < 0 ? ns + kNanosPerSecond : ns;
}

telemetry::Ts UnixSeconds(Pacer::WallTime t) {
  return static_cast<telemetry::Ts>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

void Pacer::OnTick(WallTime now) {
  const int64_t ns = NanosWithinSecond(now);
  if (ns > kTick.count()) {
    Flush(ns > kWindow.count(), std::chrono::nanoseconds(ns - kTick.count()));
  }
}

bool Pacer::TickIdleAt(WallTime at) {
  return NanosWithinSecond(at) < (kTick - std::chrono::milliseconds(1)).count();
}

void Pacer::OnSample(telemetry::Sample sample, WallTime now) {
  if (sample.Timestamp < UnixSeconds(now)) {
    send_(sample);
    return;
  }
  if (NanosWithinSecond(now) < kWindow.count()) {
    queued_points_ += static_cast<int64_t>(sample.Points.size());
    pending_.push_back(std::move(sample));
    return;
  }
  if (!pending_.empty()) Flush(true, {});
  // Kept apart from the check above because ticks may have emptied the queue already, and those
  // points still count.
  if (queued_points_ != 0) {
    avg_ = (static_cast<double>(queued_points_) + 14 * avg_) / 15;
    queued_points_ = 0;
  }
  send_(sample);
}

void Pacer::Flush(bool all, std::chrono::nanoseconds elapsed) {
  // This also leaves sent_in_window_ as it is, so the count can carry over into the next second.
  if (pending_.empty()) return;
  if (all) {
    while (!pending_.empty()) {
      telemetry::Sample s = std::move(pending_.front());
      pending_.pop_front();
      send_(s);
    }
    sent_in_window_ = 0;
    return;
  }
  const double f = static_cast<double>(elapsed.count()) / static_cast<double>(kWindow.count());
  // Both conversions cut toward zero.
  const auto allowance = static_cast<int64_t>(f * avg_ - static_cast<double>(sent_in_window_));
  // Adding 25 rounds to the nearest: an estimate of 100 gives 325 / 50 = 6. With f = 0.5 and 6
  // points sent, the allowance is 44, so the target is 12.
  const int64_t step = (static_cast<int64_t>(3 * avg_) + 25) / 50;
  const int64_t target = sent_in_window_ + std::min(allowance, step);
  // Samples are never split, so a step may overshoot its target.
  do {
    telemetry::Sample s = std::move(pending_.front());
    pending_.pop_front();
    sent_in_window_ += static_cast<int64_t>(s.Points.size());
    send_(s);
  } while (sent_in_window_ < target && !pending_.empty());
}

}  // namespace om::aggregator
