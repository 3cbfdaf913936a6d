// The threads' stacks on Windows: every other thread is suspended in turn, its stack unwound from
// its context and the thread resumed; the calling thread's own stack is taken directly.
#include <string>
#include <vector>

#include "agents/prof/stack.h"
#include "agents/prof/suspend_windows.h"
#include "agents/prof/thread_stacks.h"
#include "agents/prof/threads.h"

namespace om::prof {

// No signal asks a thread for its stack on Windows.
int StackSignal() { return 0; }

std::vector<ThreadStack> ReadThreadStacks() {
  std::vector<ThreadStack> threads;
  UnwindTables tables;
  tables.Refresh();
  uintptr_t pc[kMaxFrames];
  std::vector<DWORD> ids = OtherThreadsOfThisProcess();
  ids.push_back(::GetCurrentThreadId());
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
    threads.push_back({static_cast<int64_t>(id), std::move(name),
                       std::vector<uintptr_t>(pc, pc + (depth > 0 ? depth : 0))});
  }
  return threads;
}

}  // namespace om::prof
