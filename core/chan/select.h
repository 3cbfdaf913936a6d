// Select waits on several queues and an optional deadline at once and runs the handler of the
// first case that is ready. A closed queue is always ready (its handler sees nullopt), so a caller
// that has seen a queue end leaves that case out of its next Select.
//
//   chan::Select sel;
//   sel.Recv(events, [&](std::optional<Event> e) { ... });
//   sel.Recv(ticks, [&](std::optional<Tick> t) { ... });
//   sel.Until(deadline);
//   int which = sel.Wait();  // index of the case that ran, or -1 when the deadline passed
#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/chan/queue.h"

namespace om::chan {

class Select {
 public:
  template <class T, class F>
  Select& Recv(Queue<T>& q, F&& handler) {
    cases_.push_back(Case{&q, [&q, h = std::forward<F>(handler)]() mutable {
                            T value{};
                            switch (q.TryRecv(value)) {
                              case RecvStatus::kValue:
                                h(std::optional<T>(std::move(value)));
                                return true;
                              case RecvStatus::kClosed:
                                h(std::optional<T>());
                                return true;
                              default:
                                return false;
                            }
                          }});
    return *this;
  }

  // A signal's case is ready once it fired; its handler then sees nullopt.
  template <class F>
  Select& Recv(Signal& s, F&& handler) {
    return Recv(s.q_, std::forward<F>(handler));
  }

  Select& Until(Clock::time_point deadline) {
    deadline_ = deadline;
    return *this;
  }

  // Runs exactly one ready case and returns its index, or returns -1 once the deadline passes.
  // With no case and no deadline it would wait forever; that is a programming error.
  int Wait() {
    const std::size_t n = cases_.size();
    // Start at a rotating position so that a busy queue cannot starve the others.
    const std::size_t first = n ? (rotation_++ % n) : 0;
    auto poll = [&]() -> int {
      for (std::size_t k = 0; k < n; ++k) {
        std::size_t i = (first + k) % n;
        if (cases_[i].try_fire()) return static_cast<int>(i);
      }
      return -1;
    };
    for (;;) {
      if (int i = poll(); i >= 0) return i;
      if (deadline_ && Clock::now() >= *deadline_) return -1;
      Waiter w;
      for (auto& c : cases_) c.q->AddWaiter(&w);
      // A value may have arrived between the poll and the registration.
      int i = poll();
      if (i < 0) w.WaitUntil(deadline_);
      for (auto& c : cases_) c.q->RemoveWaiter(&w);
      if (i >= 0) return i;
    }
  }

 private:
  struct Case {
    Selectable* q;
    std::function<bool()> try_fire;
  };
  std::vector<Case> cases_;
  std::optional<Clock::time_point> deadline_;
  static inline thread_local std::size_t rotation_ = 0;
};

}  // namespace om::chan
