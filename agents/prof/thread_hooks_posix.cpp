// The program's wrapper of pthread_create, which records the creating stack of every thread for
// the threadcreate profile. Every thread of the process is made here (std::thread, the network
// layer's threads, libraries), so no component needs to create its threads in a particular way.
// Linked, like the allocation hooks, only into the programs that want the profile.
//
// The next pthread_create is the C library's, or a sanitizer runtime's wrapper where one is linked
// in (it must still see every thread).
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

#include "agents/prof/stack.h"
#include "agents/prof/threads.h"

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFn NextCreate() {
  static std::atomic<CreateFn> next{nullptr};
  CreateFn f = next.load(std::memory_order_acquire);
  if (f == nullptr) {
    f = reinterpret_cast<CreateFn>(::dlsym(RTLD_DEFAULT, "__interceptor_pthread_create"));
    if (f == nullptr) f = reinterpret_cast<CreateFn>(::dlsym(RTLD_NEXT, "pthread_create"));
    next.store(f, std::memory_order_release);
  }
  return f;
}

struct MarkHooked {
  MarkHooked() { om::prof::internal::thread_create_hooked.store(true); }
} mark_hooked;

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  uintptr_t stack[om::prof::kMaxFrames];
  const int depth = om::prof::CaptureStack(stack, om::prof::kMaxFrames, 0);
  CreateFn next = NextCreate();
  if (next == nullptr) return EAGAIN;
  const int rc = next(thread, attr, start, arg);
  if (rc == 0) om::prof::internal::RecordThreadCreation(stack, depth);
  return rc;
}
