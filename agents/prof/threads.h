// The two thread profiles: "thread", the stack of every thread of the process at the moment of
// capture, and "threadcreate", the stacks that created the process's threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/errors/error.h"

namespace om::prof {

// Reads every thread's stack, in the order of their IDs: on Linux each thread is asked for it with
// a signal of its own (StackSignal), on Windows each is suspended in turn. A thread whose stack
// cannot be read (on Linux one that does not answer within 200 ms: it may have the signal blocked)
// shows as the one frame "(thread could not be read)". Each sample carries the thread's name and
// ID as labels.
Error WriteThreadProfile(std::string* out);
// The real-time signal that asks a thread for its stack. Its handler stays installed once set. 0
// where no signal is used (Windows).
int StackSignal();

// Thread creations are recorded by the pthread_create wrapper of om_prof_hooks: every creation
// since the program started, by creating stack.
Error WriteThreadCreateProfile(std::string* out);
// True in programs that link the wrapper.
bool ThreadCreationHooked();

namespace internal {
inline std::atomic<bool> thread_create_hooked{false};
void RecordThreadCreation(const uintptr_t* stack, int depth);
}  // namespace internal

}  // namespace om::prof
