// A mutex and its scoped lock that Clang's thread-safety analysis understands (the standard
// library's std::mutex carries no marks in libstdc++). Both are thin: a Mutex is a std::mutex,
// and a condition variable waits on it through a MutexLock (Wait below) or, for code that needs the
// standard lock type, through native().
//
//   Mutex mu_;
//   std::deque<int> items_ GUARDED_BY(mu_);
//   ...
//   MutexLock lock(&mu_);
//   items_.push_back(1);
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/sync/thread_annotations.h"

namespace om {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // For a function whose caller holds the lock: tells the analysis so. No run-time check.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  // The standard names, so a Mutex also works with the standard lock helpers.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds the mutex for its scope; may release it early and take it again (a condition wait).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : lock_(mu->native()) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  // Waits on `cv` with the lock released, holding it again on return, until `ready()` holds.
  template <class Pred>
  void Wait(std::condition_variable& cv, Pred ready) {
    cv.wait(lock_, ready);
  }
  // As Wait, giving up at `deadline`; returns what `ready()` gave last.
  template <class TimePoint, class Pred>
  bool WaitUntil(std::condition_variable& cv, const TimePoint& deadline, Pred ready) {
    return cv.wait_until(lock_, deadline, ready);
  }

  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace om
