// The two thread profiles over the platform's thread reader (thread_stacks.h) and the record of
// thread creations that the pthread_create wrapper of om_prof_hooks feeds.
#include "agents/prof/threads.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "agents/prof/builder.h"
#include "agents/prof/thread_stacks.h"
#include "core/sync/mutex.h"

namespace om::prof {
namespace {

// Creations with the same stack share one entry, so the map grows with the number of distinct
// creating stacks and not with the number of threads.
struct CreationTable {
  Mutex mu;
  std::map<std::vector<uintptr_t>, int64_t> counts GUARDED_BY(mu);
};

// Built on first use and never deleted, so a thread created while static objects are being
// destroyed can still be recorded.
CreationTable& Creations() {
  static CreationTable* t = new CreationTable();
  return *t;
}

}  // namespace

Error WriteThreadProfile(std::string* out) {
  // ReadThreadStacks takes one caller at a time, so a second profile request waits here.
  static Mutex one_at_a_time;
  MutexLock lock(&one_at_a_time);
  std::vector<ThreadStack> threads = ReadThreadStacks();
  std::sort(threads.begin(), threads.end(),
            [](const ThreadStack& a, const ThreadStack& b) { return a.id < b.id; });
  ProfileBuilder b({{"thread", "count"}}, {"thread", "count"}, 1);
  for (ThreadStack& t : threads) {
    // Only the name is moved out of `t`; its stack is still needed below.
    std::vector<Label> labels{{"thread", std::move(t.name), 0, ""}, {"tid", "", t.id, ""}};
    if (!t.stack.empty()) {
      b.AddSample(t.stack, {1}, std::move(labels));
    } else {
      b.AddNamedSample("(thread could not be read)", {1}, std::move(labels));
    }
  }
  return b.Write(out);
}

Error WriteThreadCreateProfile(std::string* out) {
  std::vector<std::pair<std::vector<uintptr_t>, int64_t>> counts;
  {
    CreationTable& t = Creations();
    MutexLock lock(&t.mu);
    // Copying under the lock keeps it short: threads being created do not wait while the profile
    // is built and written.
    counts.assign(t.counts.begin(), t.counts.end());
  }
  ProfileBuilder b({{"threadcreate", "count"}}, {"threadcreate", "count"}, 1);
  for (const auto& [stack, n] : counts) b.AddSample(stack, {n});
  return b.Write(out);
}

bool ThreadCreationHooked() { return internal::thread_create_hooked.load(); }

namespace internal {

void RecordThreadCreation(const uintptr_t* stack, int depth) {
  CreationTable& t = Creations();
  MutexLock lock(&t.mu);
  // A stack seen for the first time starts at 0, so its first creation leaves 1.
  ++t.counts[std::vector<uintptr_t>(stack, stack + depth)];
}

}  // namespace internal
}  // namespace om::prof
