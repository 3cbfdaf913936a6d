// The client-side state of the SDKs' retry modes, one per client and shared by its requests:
//
// - RetryQuota (standard and adaptive modes): a retry costs 5 units of a 500-unit quota (10 after
//   a time-out); a request that succeeds gives back what its last retry took, or 1 unit when it
//   needed none. An empty quota stops retries, so that a failing service is not hammered by
//   every request at once.
// - SendRateLimiter (adaptive mode): once the service throttles, requests wait for a token of a
//   bucket whose fill rate follows the CUBIC curve of the rates measured before and after each
//   throttling reply; until then nothing waits.
//
// Both are safe for concurrent use.
#pragma once

#include <functional>
#include <optional>

#include "aws/transport.h"
#include "core/sync/mutex.h"

namespace om::aws {

class RetryQuota {
 public:
  static constexpr int kCapacity = 500;
  static constexpr int kRetryCost = 5;
  static constexpr int kTimeoutRetryCost = 10;
  static constexpr int kNoRetryRefund = 1;

  // Takes `amount` units; false (and nothing taken) when fewer are left.
  bool Acquire(int amount);
  // Gives back `amount` units, never above the capacity.
  void Release(int amount);
  int Available() const;

 private:
  mutable Mutex mu_;
  int available_ GUARDED_BY(mu_) = kCapacity;
};

class SendRateLimiter {
 public:
  // `now` reads the clock in seconds; `sleep` waits.
  SendRateLimiter(std::function<double()> now, std::function<void(Duration)> sleep);

  // Before each attempt is sent: waits for a token once throttling has been seen.
  void BeforeSend();
  // After each reply (or failure): `throttled` when the service asked the client to slow down.
  void AfterReply(bool throttled);

  // For tests and logs: whether sends are limited, and the bucket's fill rate per second.
  bool enabled() const;
  double fill_rate() const;

 private:
  void RefillLocked(double now) REQUIRES(mu_);
  void SetMaxRateLocked(double rate, double now) REQUIRES(mu_);
  double MeasureLocked(double now) REQUIRES(mu_);

  std::function<double()> now_;
  std::function<void(Duration)> sleep_;
  mutable Mutex mu_;
  bool enabled_ GUARDED_BY(mu_) = false;
  // Token bucket.
  double fill_rate_ GUARDED_BY(mu_) = 0.5;
  double max_capacity_ GUARDED_BY(mu_) = 1;
  double capacity_ GUARDED_BY(mu_) = 0;
  std::optional<double> last_refill_ GUARDED_BY(mu_);
  // Measured send rate, smoothed over half-second buckets.
  double measured_rate_ GUARDED_BY(mu_) = 0;
  double last_bucket_ GUARDED_BY(mu_) = 0;
  int bucket_count_ GUARDED_BY(mu_) = 0;
  // CUBIC.
  double w_max_ GUARDED_BY(mu_) = 0;
  double k_ GUARDED_BY(mu_) = 0;
  double last_fail_ GUARDED_BY(mu_) = 0;
};

}  // namespace om::aws
