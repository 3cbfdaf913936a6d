// The thread profiles on Windows. "threadcreate" counts the creating stacks that the thread
// creation hook records; this build links no such hook yet, so the profile is empty (the profile
// task warns). "thread", which needs every thread suspended and unwound from its context, is not
// available: writing it fails with a message saying so.
#include <map>
#include <mutex>
#include <vector>

#include "agents/prof/builder.h"
#include "agents/prof/threads.h"

namespace om::prof {
namespace {

struct CreationTable {
  std::mutex mu;
  std::map<std::vector<uintptr_t>, int64_t> counts;
};

CreationTable& Creations() {
  static CreationTable* t = new CreationTable();
  return *t;
}

}  // namespace

// No signal asks a thread for its stack on Windows.
int StackSignal() { return 0; }

Error WriteThreadProfile(std::string*) {
  return Error::New("thread profiles are not supported on Windows");
}

Error WriteThreadCreateProfile(std::string* out) {
  std::vector<std::pair<std::vector<uintptr_t>, int64_t>> counts;
  {
    CreationTable& t = Creations();
    std::lock_guard<std::mutex> lock(t.mu);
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
  std::lock_guard<std::mutex> lock(t.mu);
  ++t.counts[std::vector<uintptr_t>(stack, stack + depth)];
}

}  // namespace internal
}  // namespace om::prof
