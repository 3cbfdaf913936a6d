// The platform side of the thread profile (threads.h): the stack of every thread of the process
// at one moment, one implementation per platform (threads_posix.cpp: each thread answers a signal
// with its own stack; threads_windows.cpp: each thread is suspended and its stack unwound).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace om::prof {

struct ThreadStack {
  int64_t id = 0;
  std::string name;              // "" when the thread has none
  std::vector<uintptr_t> stack;  // innermost first; empty when it could not be read
};

// Every thread of the process, the caller's own among them, in no particular order. A thread that
// ends while it is being read is left out. Called by one caller at a time.
std::vector<ThreadStack> ReadThreadStacks();

}  // namespace om::prof
