#include "core/sync/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

namespace om {
namespace {

// A flag set by one thread and awaited by another, the way the tree's guarded fields are used.
class Flag {
 public:
  void Set() EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds limit) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return lock.WaitUntil(cv_, std::chrono::steady_clock::now() + limit,
                          [this]() REQUIRES(mu_) { return set_; });
  }
  void Wait() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    lock.Wait(cv_, [this]() REQUIRES(mu_) { return set_; });
  }
  bool IsSetTryingOnce() EXCLUDES(mu_) {
    if (!mu_.TryLock()) return false;
    const bool set = set_;
    mu_.Unlock();
    return set;
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  bool set_ GUARDED_BY(mu_) = false;
};

TEST(MutexTest, ConditionWaitsReleaseTheLockAndSeeTheChange) {
  Flag flag;
  EXPECT_FALSE(flag.WaitFor(std::chrono::milliseconds(5)));  // nobody sets it: the limit ends it
  EXPECT_FALSE(flag.IsSetTryingOnce());
  std::thread setter([&] { flag.Set(); });  // can only set it if the waiter let the lock go
  flag.Wait();
  setter.join();
  EXPECT_TRUE(flag.WaitFor(std::chrono::milliseconds(0)));
  EXPECT_TRUE(flag.IsSetTryingOnce());
}

TEST(MutexTest, ScopedLockCanBeLetGoAndTakenAgain) {
  Mutex mu;
  auto free_elsewhere = [&] {
    bool taken = false;
    std::thread([&] {
      if (mu.TryLock()) {
        taken = true;
        mu.Unlock();
      }
    }).join();
    return taken;
  };
  {
    MutexLock lock(&mu);
    EXPECT_FALSE(free_elsewhere());
    lock.Unlock();
    EXPECT_TRUE(free_elsewhere());
    lock.Lock();
    EXPECT_FALSE(free_elsewhere());
  }
  EXPECT_TRUE(free_elsewhere());  // released at the end of the scope
}

}  // namespace
}  // namespace om
