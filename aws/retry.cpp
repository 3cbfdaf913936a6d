#include "aws/retry.h"

#include <algorithm>
#include <cmath>

namespace om::aws {

namespace {
// The constants of the SDKs' adaptive mode.
constexpr double kMinFillRate = 0.5;     // tokens per second, at the slowest
constexpr double kSmoothing = 0.8;       // weight of the newest measured rate
constexpr double kBucketsPerSecond = 2;  // the send rate is measured over half-seconds
constexpr double kCubicScale = 0.4;
constexpr double kCubicBeta = 0.7;  // the rate is cut to this share on throttling
constexpr double kMaxRateOverMeasured = 2.0;
}  // namespace

bool RetryQuota::Acquire(int amount) {
  MutexLock lock(&mu_);
  if (amount > available_) return false;
  available_ -= amount;
  return true;
}

void RetryQuota::Release(int amount) {
  MutexLock lock(&mu_);
  available_ = std::min(kCapacity, available_ + amount);
}

int RetryQuota::Available() const {
  MutexLock lock(&mu_);
  return available_;
}

SendRateLimiter::SendRateLimiter(std::function<double()> now, std::function<void(Duration)> sleep)
    : now_(std::move(now)), sleep_(std::move(sleep)) {
  const double t = now_();
  MutexLock lock(&mu_);
  fill_rate_ = 1;
  max_capacity_ = 1;
  last_bucket_ = std::floor(t);
  last_fail_ = t;
}

void SendRateLimiter::RefillLocked(double now) {
  if (last_refill_) {
    capacity_ = std::min(max_capacity_, capacity_ + (now - *last_refill_) * fill_rate_);
  }
  last_refill_ = now;
}

void SendRateLimiter::SetMaxRateLocked(double rate, double now) {
  RefillLocked(now);
  fill_rate_ = std::max(rate, kMinFillRate);
  max_capacity_ = rate >= 1 ? rate : 1;
  capacity_ = std::min(capacity_, max_capacity_);
}

double SendRateLimiter::MeasureLocked(double now) {
  const double bucket = std::floor(now * kBucketsPerSecond) / kBucketsPerSecond;
  ++bucket_count_;
  if (bucket > last_bucket_) {
    const double current = bucket_count_ / (bucket - last_bucket_);
    measured_rate_ = current * kSmoothing + measured_rate_ * (1 - kSmoothing);
    bucket_count_ = 0;
    last_bucket_ = bucket;
  }
  return measured_rate_;
}

void SendRateLimiter::BeforeSend() {
  while (true) {
    Duration wait;
    {
      MutexLock lock(&mu_);
      if (!enabled_) return;
      RefillLocked(now_());
      if (capacity_ >= 1) {
        capacity_ -= 1;
        return;
      }
      // Whole nanoseconds, rounded up: a wait too short to move the clock would never end.
      wait = Duration(static_cast<Duration::rep>(std::ceil((1 - capacity_) / fill_rate_ * 1e9)));
    }
    // Outside the lock: a reply may change the rate meanwhile; the loop looks again.
    sleep_(std::max(wait, Duration(1)));
  }
}

void SendRateLimiter::AfterReply(bool throttled) {
  const double now = now_();
  MutexLock lock(&mu_);
  const double measured = MeasureLocked(now);
  double rate;
  if (!throttled) {
    rate = kCubicScale * std::pow(now - last_fail_ - k_, 3) + w_max_;
  } else {
    const double current = enabled_ ? std::min(measured, fill_rate_) : measured;
    w_max_ = current;
    k_ = std::cbrt(w_max_ * (1 - kCubicBeta) / kCubicScale);
    last_fail_ = now;
    rate = current * kCubicBeta;
    enabled_ = true;
  }
  SetMaxRateLocked(std::min(rate, kMaxRateOverMeasured * measured), now);
}

bool SendRateLimiter::enabled() const {
  MutexLock lock(&mu_);
  return enabled_;
}

double SendRateLimiter::fill_rate() const {
  MutexLock lock(&mu_);
  return fill_rate_;
}

}  // namespace om::aws
