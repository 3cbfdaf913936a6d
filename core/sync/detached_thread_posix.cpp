// Detached threads on POSIX systems: the C++ library's own detach is sound here.
#include <thread>

#include "core/sync/detached_thread.h"

namespace om {

void StartDetachedThread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

}  // namespace om
