// The process-wide uptime counter: a cheap, coarse clock for code that only needs to notice that
// a second has passed (the read/write deadlines of xnet's wrapped connections). It starts at 1; a
// one-second timer of its own lets its first tick pass and adds 1 on every later tick, so the
// counter reads 1 for roughly the first two seconds and then the whole seconds since start.
#pragma once

#include <atomic>
#include <cstdint>

namespace om::uptime {

// The current value; starts the timer if nothing has started it yet.
uint32_t Get();

// Starts the process-wide timer. Idempotent; it also runs once at process start.
void Start();

// The counting rule, shared by the process-wide counter and tests that drive ticks themselves.
// Tick is called by one task only; Load from any.
class Counter {
 public:
  uint32_t Load() const { return value_.load(std::memory_order_relaxed); }
  void Tick() {
    if (!seen_first_tick_) {
      seen_first_tick_ = true;
      return;
    }
    value_.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint32_t> value_{1};
  bool seen_first_tick_ = false;
};

}  // namespace om::uptime
