// Where the project's queues and locks tell the profiler that a task waited. Header-only and free
// of link dependencies, so that any component can call it: the profiler installs its recorders
// while the block or mutex profile type runs, and until then every hook costs one relaxed atomic
// load.
//
//   std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
//   prof::LockMeasured(lock);                       // contention, for the mutex profile
//   prof::WaitMeasured(not_empty_, lock, ready);    // waiting, for the block profile
#pragma once

#include <atomic>
#include <chrono>

namespace om::prof {

// Receives the time one event waited; captures the calling stack itself.
using WaitRecorder = void (*)(std::chrono::nanoseconds waited);

namespace hooks {
inline std::atomic<WaitRecorder> block_recorder{nullptr};
inline std::atomic<WaitRecorder> contention_recorder{nullptr};
}  // namespace hooks

inline bool BlockProfiling() {
  return hooks::block_recorder.load(std::memory_order_relaxed) != nullptr;
}
inline bool MutexProfiling() {
  return hooks::contention_recorder.load(std::memory_order_relaxed) != nullptr;
}

// A task waited `waited` on a queue, a condition or a signal.
inline void RecordBlock(std::chrono::nanoseconds waited) {
  if (WaitRecorder r = hooks::block_recorder.load(std::memory_order_relaxed)) r(waited);
}
// A task waited `waited` for a lock that another task held.
inline void RecordContention(std::chrono::nanoseconds waited) {
  if (WaitRecorder r = hooks::contention_recorder.load(std::memory_order_relaxed)) r(waited);
}

// Locks `m` (a mutex or a unique_lock). A lock that was not free at once is contention.
template <class Lockable>
void LockMeasured(Lockable& m) {
  if (!MutexProfiling()) {
    m.lock();
    return;
  }
  if (m.try_lock()) return;
  const auto start = std::chrono::steady_clock::now();
  m.lock();
  RecordContention(std::chrono::steady_clock::now() - start);
}

// cv.wait(lock, ready), recording the wait when `ready` was not already true.
template <class CondVar, class Lock, class Pred>
void WaitMeasured(CondVar& cv, Lock& lock, Pred ready) {
  if (!BlockProfiling() || ready()) {
    cv.wait(lock, ready);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  cv.wait(lock, ready);
  RecordBlock(std::chrono::steady_clock::now() - start);
}

// cv.wait_until(lock, deadline, ready), recording the wait when `ready` was not already true.
template <class CondVar, class Lock, class TimePoint, class Pred>
bool WaitUntilMeasured(CondVar& cv, Lock& lock, const TimePoint& deadline, Pred ready) {
  if (!BlockProfiling() || ready()) return cv.wait_until(lock, deadline, ready);
  const auto start = std::chrono::steady_clock::now();
  const bool result = cv.wait_until(lock, deadline, ready);
  RecordBlock(std::chrono::steady_clock::now() - start);
  return result;
}

}  // namespace om::prof
