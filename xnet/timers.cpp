#include "xnet/timers.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/sync/mutex.h"

namespace om::xnet {

struct Timers::State {
  Mutex mu;
  std::condition_variable cv;
  std::multimap<Clock::time_point, Id> by_time GUARDED_BY(mu);
  std::unordered_map<
      Id, std::pair<std::multimap<Clock::time_point, Id>::iterator, std::function<void()>>>
      by_id GUARDED_BY(mu);
  Id next_id GUARDED_BY(mu) = 1;
  bool stopping GUARDED_BY(mu) = false;
  // When the task's current wait ends by itself: max while it waits with nothing due, min while
  // it is not waiting (it looks at the earliest entry before it waits again). The task is woken
  // only for an entry due before this. Each request arms and stops several limits, most of them
  // due later than one already waited for; waking the task for those cost a futex call and two
  // context switches each. A stopped entry may leave the task to wake at its time and find
  // nothing due, which is what it did before as well.
  Clock::time_point wakes_at GUARDED_BY(mu) = Clock::time_point::min();
  std::thread task;

  void Run() EXCLUDES(mu) {
    MutexLock lock(&mu);
    while (!stopping) {
      if (by_time.empty()) {
        wakes_at = Clock::time_point::max();
        cv.wait(lock.native());
        wakes_at = Clock::time_point::min();
        continue;
      }
      // A copy: the entry may be stopped and erased while this task waits for its time.
      const Clock::time_point when = by_time.begin()->first;
      if (Clock::now() < when) {
        wakes_at = when;
        cv.wait_until(lock.native(), when);
        wakes_at = Clock::time_point::min();
        continue;
      }
      const Id id = by_time.begin()->second;
      by_time.erase(by_time.begin());
      {
        auto node = by_id.extract(id);
        lock.Unlock();
        node.mapped().second();
      }
      lock.Lock();
    }
  }
};

Timers& Timers::Shared() {
  // Never destroyed: idle connections and requests may still hold timers at exit.
  static Timers* timers = new Timers();
  return *timers;
}

Timers::Timers() : state_(new State()) {
  state_->task = std::thread([s = state_] { s->Run(); });
}

Timers::~Timers() {
  {
    MutexLock lock(&state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  state_->task.join();
  delete state_;
}

Timers::Id Timers::AfterFunc(Clock::duration after, std::function<void()> fn) {
  MutexLock lock(&state_->mu);
  const Id id = state_->next_id++;
  const Clock::time_point when = Clock::now() + after;
  auto it = state_->by_time.emplace(when, id);
  state_->by_id.emplace(id, std::make_pair(it, std::move(fn)));
  if (when < state_->wakes_at) state_->cv.notify_all();
  return id;
}

bool Timers::Stop(Id id) {
  std::function<void()> dropped;  // destroyed outside the lock
  MutexLock lock(&state_->mu);
  auto found = state_->by_id.find(id);
  if (found == state_->by_id.end()) return false;
  state_->by_time.erase(found->second.first);
  dropped = std::move(found->second.second);
  state_->by_id.erase(found);
  return true;
}

}  // namespace om::xnet
