// The program's wrapper of pthread_create on Windows, which records the creating stack of every
// thread for the threadcreate profile. The MinGW runtime makes std::thread (and so every thread of
// the tree and its libraries) with winpthreads' pthread_create, linked statically: the link
// renames the calls to it to this wrapper (--wrap=pthread_create, set with this object), which
// calls the original as __real_pthread_create. Threads the system starts itself (the console
// control handler's) are not the program's creations and are not counted.
#include <pthread.h>

#include "agents/prof/stack.h"
#include "agents/prof/threads.h"

extern "C" int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                     void* (*start)(void*), void* arg);

namespace {

struct MarkHooked {
  MarkHooked() { om::prof::internal::thread_create_hooked.store(true); }
} mark_hooked;

}  // namespace

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                     void* (*start)(void*), void* arg) {
  uintptr_t stack[om::prof::kMaxFrames];
  const int depth = om::prof::CaptureStack(stack, om::prof::kMaxFrames, 0);
  const int rc = __real_pthread_create(thread, attr, start, arg);
  if (rc == 0) om::prof::internal::RecordThreadCreation(stack, depth);
  return rc;
}
