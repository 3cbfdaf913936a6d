// For tests of the signal queue: serves it on a thread of its own with a handler that reports each
// signal it gets, then holds it until the test releases it, so that a test knows which signal the
// handler holds and what is still queued behind it.
//
//   HeldHandler handler;
//   ASSERT_TRUE(SelfInterrupt());
//   EXPECT_EQ(handler.Next(), kInterrupt);  // held; the queue is empty again
//   handler.Release();
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "core/chan/queue.h"
#include "core/signals/signals.h"
#include "core/sync/detached_thread.h"

namespace om::signals::testing {

class HeldHandler {
 public:
  // Starts serving the queue (Serve), which must be installed already; once per process.
  HeldHandler() {
    StartDetachedThread([got = got_, release = release_] {
      Serve([got, release](const Signal& s) {
        got->Send(s);
        release->Recv();
      });
    });
  }
  HeldHandler(const HeldHandler&) = delete;
  HeldHandler& operator=(const HeldHandler&) = delete;

  // The next signal the handler got, or nullopt when none came within the limit.
  std::optional<Signal> Next(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    Signal s;
    if (got_->RecvUntil(s, chan::Clock::now() + limit) != chan::RecvStatus::kValue) {
      return std::nullopt;
    }
    return s;
  }
  // Lets the handler return from the signal it holds.
  void Release() { release_->Send(1); }
  // Lets the handler return at once from now on.
  void ReleaseAll() { release_->Close(); }

 private:
  // Shared with the serving thread, which outlives the test.
  std::shared_ptr<chan::Queue<Signal>> got_ = std::make_shared<chan::Queue<Signal>>(8);
  std::shared_ptr<chan::Queue<int>> release_ = std::make_shared<chan::Queue<int>>(8);
};

}  // namespace om::signals::testing
