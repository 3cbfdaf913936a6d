// One background task that runs short functions when their time comes: the per-request time
// limits and the closing of idle kept-alive connections. Functions run one at a time on that
// task and must not block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace om::xnet {

class Timers {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;

  // The process-wide instance; its task starts with the first use and lives with the process.
  static Timers& Shared();

  Timers();
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Runs fn once, `after` from now.
  Id AfterFunc(Clock::duration after, std::function<void()> fn);
  // True when the function was removed before it started; false when it ran, is running, or
  // was stopped before.
  bool Stop(Id id);

 private:
  struct State;
  State* state_;
};

}  // namespace om::xnet
