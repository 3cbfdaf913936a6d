#include "core/sync/detached_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace om {
namespace {

using namespace std::chrono_literals;

// Many short threads started back to back, each awaited by a bounded wait: a thread that crashes
// on start or never runs its body shows as a missing arrival.
TEST(DetachedThreadTest, EveryThreadRunsItsBody) {
  struct Arrivals {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };
  constexpr int kThreads = 300;
  auto arrivals = std::make_shared<Arrivals>();
  for (int i = 0; i < kThreads; ++i) {
    StartDetachedThread([arrivals] {
      {
        std::lock_guard<std::mutex> lock(arrivals->mu);
        ++arrivals->count;
      }
      arrivals->cv.notify_all();
    });
    // One at a time, as the lookups start: the next thread begins while the last one ends.
    std::unique_lock<std::mutex> lock(arrivals->mu);
    ASSERT_TRUE(arrivals->cv.wait_for(lock, 10s, [&] { return arrivals->count == i + 1; }))
        << "thread " << i << " did not run";
  }
}

// The body is moved into the thread: what it owns lives as long as the thread needs it.
TEST(DetachedThreadTest, TheBodyOwnsWhatItCaptures) {
  auto token = std::make_shared<int>(7);
  std::weak_ptr<int> watch = token;
  std::mutex mu;
  std::condition_variable cv;
  int seen = 0;
  StartDetachedThread([token = std::move(token), &mu, &cv, &seen] {
    std::lock_guard<std::mutex> lock(mu);
    seen = *token;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return seen != 0; }));
  EXPECT_EQ(seen, 7);
  lock.unlock();
  // The thread lets its body go when it ends.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!watch.expired() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace om
