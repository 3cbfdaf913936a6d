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

// Suspends `thread` (opened with THREAD_SUSPEND_RESUME and THREAD_GET_CONTEXT), stores its stack
// into `out` (at most `max` frames, innermost first) and resumes it. Returns the number of frames,
// or -1 when the thread could not be suspended or read (it may have ended). Between suspension
// and resumption nothing is allocated and no lock of this program is taken, so a thread suspended
// while holding the heap's lock cannot stop the caller.
int StackOfSuspendedThread(HANDLE thread, uintptr_t* out, int max);

// The description the thread was given (SetThreadDescription), or "" where there is none or the
// system has no such call.
std::string ThreadDescription(HANDLE thread);

}  // namespace om::prof
