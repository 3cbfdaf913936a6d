// Threads that nobody joins: the tasks that run until the process ends, the signal waiters, the
// exit watchdog and the host lookups given up on.
//
//   StartDetachedThread([] { WatchForever(); });
//
// Every such thread of the tree starts here, not with std::thread(...).detach(): on Windows,
// detaching a thread that is still starting races with its start in the threads library (the
// thread may crash on a freed record or never run), while a thread created detached does not.
#pragma once

#include <functional>

namespace om {

// Runs `body` on a new thread that ends on its own and is never joined. Throws std::system_error
// when the system refuses a thread, as std::thread does. An exception escaping `body` ends the
// process (std::terminate), as it would on a std::thread.
void StartDetachedThread(std::function<void()> body);

}  // namespace om
