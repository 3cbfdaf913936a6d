// The operating-system side of the single-instance lock: opening the lock file and closing it, one
// implementation per platform (lock_posix.cpp, lock_windows.cpp), beside LockFileNoBlock of
// lock.h. LockProcess (lock.cpp) holds the policy over them.
#pragma once

#include <string>

#include "agents/sys/locking/lock.h"

namespace om::locking {

// Opens `path` for reading, creating it empty and read-only (mode 0400 where files have modes)
// when missing; the handle is not inherited by child processes. -1 on failure, with the
// platform's error number (as OsErrorText words it) in `*os_error`.
FileHandle OpenLockFile(const std::string& path, int* os_error);

// Closes a handle OpenLockFile gave.
void CloseLockFile(FileHandle file);

}  // namespace om::locking
