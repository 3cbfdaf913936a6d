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
#include "core/sync/mutex.h"

namespace om::chan {

using Clock = std::chrono::steady_clock;

// Holds a queue's mutex for its scope, taken through the profiler's hook so that contention on it
// shows in the mutex profile.
class SCOPED_CAPABILITY MeasuredLock {
 public:
  explicit MeasuredLock(Mutex* mu) ACQUIRE(mu) : lock_(mu->native(), std::defer_lock) {
    prof::LockMeasured(lock_);
  }
  ~MeasuredLock() RELEASE() = default;
  MeasuredLock(const MeasuredLock&) = delete;
  MeasuredLock& operator=(const MeasuredLock&) = delete;

  // For the condition waits. Their conditions run with the mutex held but inside the profiler's
  // wait helpers, which the analysis cannot follow: each condition asserts the mutex instead.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// What a Select parks on. A queue notifies every registered waiter when a value arrives or the
// queue closes.
class Waiter {
 public:
  void Notify() {
    {
      MutexLock lock(&mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  // Waits until notified or the deadline passes (nullopt: no deadline). Clears the flag.
  bool WaitUntil(std::optional<Clock::time_point> deadline) {
    MutexLock lock(&mu_);
    const auto fired = [&] {
      mu_.AssertHeld();
      return fired_;
    };
    if (deadline) {
      prof::WaitUntilMeasured(cv_, lock.native(), *deadline, fired);
    } else {
      prof::WaitMeasured(cv_, lock.native(), fired);
    }
    const bool was_fired = fired_;
    fired_ = false;
    return was_fired;
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  bool fired_ GUARDED_BY(mu_) = false;
};

// The part of a queue a Select needs, independent of the element type.
class Selectable {
 public:
  virtual ~Selectable() = default;
  void AddWaiter(Waiter* w) {
    MutexLock lock(&mu_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(Waiter* w) {
    MutexLock lock(&mu_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  }

 protected:
  void NotifyWaitersLocked() REQUIRES(mu_) {
    for (Waiter* w : waiters_) w->Notify();
  }
  // Taken through MeasuredLock, so that contention on it is reported to the profiler.
  mutable Mutex mu_;

 private:
  std::vector<Waiter*> waiters_ GUARDED_BY(mu_);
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
    MeasuredLock lock(&mu_);
    prof::WaitMeasured(not_full_, lock.native(), [&] {
      mu_.AssertHeld();
      return closed_ || items_.size() < capacity_;
    });
    if (closed_) return false;
    PushLocked(std::move(value));
    return true;
  }

  // Puts the value only if there is room now. False when full or closed.
  bool TrySend(T value) {
    MeasuredLock lock(&mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    PushLocked(std::move(value));
    return true;
  }

  // Waits for a value. nullopt once the queue is closed and drained.
  std::optional<T> Recv() {
    MeasuredLock lock(&mu_);
    prof::WaitMeasured(not_empty_, lock.native(), [&] {
      mu_.AssertHeld();
      return closed_ || !items_.empty();
    });
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Waits for a value until the deadline: kValue (out set), kClosed (closed and drained) or
  // kTimeout.
  RecvStatus RecvUntil(T& out, Clock::time_point deadline) {
    MeasuredLock lock(&mu_);
    if (!prof::WaitUntilMeasured(not_empty_, lock.native(), deadline, [&] {
          mu_.AssertHeld();
          return closed_ || !items_.empty();
        })) {
      return RecvStatus::kTimeout;
    }
    if (items_.empty()) return RecvStatus::kClosed;
    out = PopLocked();
    return RecvStatus::kValue;
  }

  // Without waiting: kValue (out set), kEmpty or kClosed (closed and drained).
  RecvStatus TryRecv(T& out) {
    MeasuredLock lock(&mu_);
    if (!items_.empty()) {
      out = PopLocked();
      return RecvStatus::kValue;
    }
    return closed_ ? RecvStatus::kClosed : RecvStatus::kEmpty;
  }

  // Idempotent. Wakes every waiting writer (their values are dropped) and reader.
  void Close() {
    MeasuredLock lock(&mu_);
    if (closed_) return;
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    NotifyWaitersLocked();
  }

  bool Closed() const {
    MeasuredLock lock(&mu_);
    return closed_;
  }
  std::size_t Len() const {
    MeasuredLock lock(&mu_);
    return items_.size();
  }
  std::size_t Cap() const { return capacity_; }

 private:
  void PushLocked(T value) REQUIRES(mu_) {
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    NotifyWaitersLocked();
  }
  T PopLocked() REQUIRES(mu_) {
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }

  const std::size_t capacity_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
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
