// The thread profiles on Windows. "thread": every other thread is suspended in turn, its stack
// unwound from its context and the thread resumed; the calling thread's own stack is taken
// directly. "threadcreate" counts the creating stacks that the pthread_create wrapper
// (thread_hooks_windows.cpp) records.
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agents/prof/builder.h"
#include "agents/prof/stack.h"
#include "agents/prof/suspend_windows.h"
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

Error WriteThreadProfile(std::string* out) {
  static std::mutex one_at_a_time;
  std::lock_guard<std::mutex> lock(one_at_a_time);
  ProfileBuilder b({{"thread", "count"}}, {"thread", "count"}, 1);
  std::vector<DWORD> ids = OtherThreadsOfThisProcess();
  ids.push_back(::GetCurrentThreadId());
  std::sort(ids.begin(), ids.end());
  UnwindTables tables;
  tables.Refresh();
  uintptr_t pc[kMaxFrames];
  for (DWORD id : ids) {
    int depth = 0;
    std::string name;
    if (id == ::GetCurrentThreadId()) {
      depth = CaptureStack(pc, kMaxFrames, 0);
      name = ThreadDescription(::GetCurrentThread());
    } else {
      HANDLE h = ::OpenThread(
          THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION | SYNCHRONIZE,
          FALSE, id);
      if (h == nullptr) continue;  // ended since the listing
      name = ThreadDescription(h);
      depth = StackOfSuspendedThread(h, tables, pc, kMaxFrames);
      const bool ended = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
      ::CloseHandle(h);
      if (depth < 0 && ended) continue;
    }
    std::vector<Label> labels{{"thread", name, 0, ""}, {"tid", "", static_cast<int64_t>(id), ""}};
    if (depth > 0) {
      b.AddSample(std::vector<uintptr_t>(pc, pc + depth), {1}, std::move(labels));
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
