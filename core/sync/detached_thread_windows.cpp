// Detached threads on Windows. The MinGW C++ library runs std::thread on winpthreads, whose
// pthread_detach on a thread that has not yet started races with that thread's start: under load
// the new thread sometimes reads a record already freed and crashes, or never runs its body. A
// thread created with the detached attribute has no such window, and it is still made by
// pthread_create, so the thread-creation profile sees it like every other thread.
#include <pthread.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>

#include "core/sync/detached_thread.h"

namespace om {
namespace {

void* RunBody(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (...) {
    std::terminate();  // what an exception leaving a std::thread's body does
  }
  return nullptr;
}

}  // namespace

void StartDetachedThread(std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    throw std::system_error(rc, std::generic_category());
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, RunBody, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category());
  owned.release();  // the thread owns it now
}

}  // namespace om
