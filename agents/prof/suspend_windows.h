// Reading another thread's stack on Windows, where no signal can make a thread report its own:
// the thread is suspended, its register context read, and its stack unwound from that context
// through the modules' unwind tables (RtlVirtualUnwind), then resumed. Used by the CPU sampler and
// the thread profile; included by Windows sources only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace om::prof {

// The IDs of this process's threads other than the caller, as the system lists them now.
std::vector<DWORD> OtherThreadsOfThisProcess();

// The unwind tables (.pdata) of the modules loaded when Refresh last ran, searched without any
// call into the system: the system's own lookup may take the loader's lock, which a suspended
// thread can hold. Refresh before suspending a thread; a module loaded since is not found (its
// frames end the stack).
class UnwindTables {
 public:
  void Refresh();
  // The table entry of the function holding `pc` and its module's base, or nullptr.
  const RUNTIME_FUNCTION* Lookup(uintptr_t pc, uintptr_t* image_base) const;

 private:
  struct Module {
    uintptr_t base = 0, end = 0;
    const RUNTIME_FUNCTION* table = nullptr;
    size_t count = 0;
  };
  std::vector<Module> modules_;  // by base
};

// The stack from a thread's saved context, innermost first, looking functions up in `tables`, or
// through the system when it is null.
int UnwindFromContext(const CONTEXT& context, const UnwindTables* tables, uintptr_t* out, int max);

// Suspends `thread` (opened with THREAD_SUSPEND_RESUME and THREAD_GET_CONTEXT), stores its stack
// into `out` (at most `max` frames, innermost first) and resumes it. Returns the number of frames,
// or -1 when the thread could not be suspended or read (it may have ended). `tables` must have
// been refreshed since the last module the thread may be running was loaded. Between suspension
// and resumption nothing is allocated and no lock of this program is taken, so a thread suspended
// while holding the heap's lock cannot stop the caller.
int StackOfSuspendedThread(HANDLE thread, const UnwindTables& tables, uintptr_t* out, int max);

// The description the thread was given (SetThreadDescription), or "" where there is none or the
// system has no such call.
std::string ThreadDescription(HANDLE thread);

}  // namespace om::prof
