// Bounded first-in first-out queues between tasks, with close: a writer waits while the queue is
// full, the reader waits while it is empty, and after Close the reader drains what is left and then
// sees the end. A Select (select.h) waits on several queues and a deadline at once.
#pragma once

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "core/chan/wait_hooks.h"

namespace om::chan {

using Clock = std::chrono::steady_clock;

// What a Select parks on. A queue notifies every registered waiter when a value arrives or the
// queue closes.
class Waiter {
 public:
  void Notify() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  // Waits until notified or the deadline passes (nullopt: no deadline). Clears the flag.
  bool WaitUntil(std::optional<Clock::time_point> deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    if (deadline) {
      prof::WaitUntilMeasured(cv_, lock, *deadline, [&] { return fired_; });
    } else {
      prof::WaitMeasured(cv_, lock, [&] { return fired_; });
    }
    bool fired = fired_;
    fired_ = false;
    return fired;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// The part of a queue a Select needs, independent of the element type.
class Selectable {
 public:
  virtual ~Selectable() = default;
  void AddWaiter(Waiter* w) {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(Waiter* w) {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  }

 protected:
  // Takes mu_, reporting contention to the profiler while it records it.
  std::unique_lock<std::mutex> Lock() const {
    std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
    prof::LockMeasured(lock);
    return lock;
  }
  void NotifyWaitersLocked() {
    for (Waiter* w : waiters_) w->Notify();
  }
  mutable std::mutex mu_;

 private:
  std::vector<Waiter*> waiters_;
};

enum class RecvStatus { kValue, kEmpty, kClosed, kTimeout };

template <class T>
class Queue : public Selectable {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits while the queue is full. Returns false, dropping the value, when the queue is closed.
  bool Send(T value) {
    auto lock = Lock();
    prof::WaitMeasured(not_full_, lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    PushLocked(std::move(value));
    return true;
  }

  // Puts the value only if there is room now. False when full or closed.
  bool TrySend(T value) {
    auto lock = Lock();
    if (closed_ || items_.size() >= capacity_) return false;
    PushLocked(std::move(value));
    return true;
  }

  // Waits for a value. nullopt once the queue is closed and drained.
  std::optional<T> Recv() {
    auto lock = Lock();
    prof::WaitMeasured(not_empty_, lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Waits for a value until the deadline: kValue (out set), kClosed (closed and drained) or
  // kTimeout.
  RecvStatus RecvUntil(T& out, Clock::time_point deadline) {
    auto lock = Lock();
    if (!prof::WaitUntilMeasured(not_empty_, lock, deadline,
                                 [&] { return closed_ || !items_.empty(); })) {
      return RecvStatus::kTimeout;
    }
    if (items_.empty()) return RecvStatus::kClosed;
    out = PopLocked();
    return RecvStatus::kValue;
  }

  // Without waiting: kValue (out set), kEmpty or kClosed (closed and drained).
  RecvStatus TryRecv(T& out) {
    auto lock = Lock();
    if (!items_.empty()) {
      out = PopLocked();
      return RecvStatus::kValue;
    }
    return closed_ ? RecvStatus::kClosed : RecvStatus::kEmpty;
  }

  // Idempotent. Wakes every waiting writer (their values are dropped) and reader.
  void Close() {
    auto lock = Lock();
    if (closed_) return;
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    NotifyWaitersLocked();
  }

  bool Closed() const {
    auto lock = Lock();
    return closed_;
  }
  std::size_t Len() const {
    auto lock = Lock();
    return items_.size();
  }
  std::size_t Cap() const { return capacity_; }

 private:
  void PushLocked(T value) {
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    NotifyWaitersLocked();
  }
  T PopLocked() {
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }

  const std::size_t capacity_;
  std::deque<T> items_;
  bool closed_ = false;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
};

class Select;

// A one-shot signal: fires once; every waiter then sees it, now and later. Any thread may fire or
// wait, any number of times. Only firing and waiting are offered: the queue underneath (closed to
// fire) is private, so nothing can be sent on a signal. A Select can wait on it (select.h).
struct Unit {};
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void Fire() { q_.Close(); }
  bool Fired() const { return q_.Closed(); }
  void Wait() { q_.Recv(); }
  // True when the signal fired before the deadline.
  bool WaitUntil(Clock::time_point deadline) {
    Unit u;
    return q_.RecvUntil(u, deadline) == RecvStatus::kClosed;
  }

 private:
  friend class Select;  // waits on the queue; a fired signal reads as a closed queue
  Queue<Unit> q_{1};
};

}  // namespace om::chan
