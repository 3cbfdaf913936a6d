// For tests of the check-in: a clock that moves only when told to, and that tells when its
// sleepers wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/checkin/checkin.h"
#include "core/chan/select.h"

namespace om::checkin::testing {

class FakeClock : public Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  explicit FakeClock(TimePoint start) : now_(start) {}

  TimePoint Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  void Sleep(std::chrono::nanoseconds d, chan::Signal& wake) override {
    chan::Signal due;
    std::list<Sleeper>::iterator it;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (d <= std::chrono::nanoseconds::zero()) return;
      it = sleepers_.insert(sleepers_.end(), Sleeper{now_ + d, &due});
    }
    cv_.notify_all();
    chan::Select()
        .Recv(wake, [](std::optional<chan::Unit>) {})
        .Recv(due, [](std::optional<chan::Unit>) {})
        .Wait();
    std::lock_guard<std::mutex> lock(mu_);
    sleepers_.erase(it);
  }

  void Set(TimePoint t) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = t;
    for (Sleeper& s : sleepers_) {
      if (s.until <= now_) s.due->Fire();
    }
  }
  void Advance(std::chrono::nanoseconds d) { Set(Now() + d); }

  // Waits (up to 30 s) until `n` sleepers wait for a time still to come: a watchdog that is
  // asleep again has finished its pass.
  bool WaitForSleepers(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      return static_cast<std::size_t>(
                 std::count_if(sleepers_.begin(), sleepers_.end(),
                               [&](const Sleeper& s) { return s.until > now_; })) >= n;
    });
  }

 private:
  struct Sleeper {
    TimePoint until;
    chan::Signal* due;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_;
  std::list<Sleeper> sleepers_;
};

}  // namespace om::checkin::testing
