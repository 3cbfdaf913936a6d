// The single-instance lock of the agent and the supervisor test that decides whether it is taken.
//
//   if (!locking::IsSupervisorChild()) {
//     if (Error err = locking::LockProcess(lock_dir, fmt::Sprintf("%s_%d", name, host_id))) {
//       std::fputs("another instance appears to be running\n", stderr);
//       std::_Exit(5);
//     }
//   }
#pragma once

#include <cstdint>
#include <string>

#include "core/errors/error.h"

namespace om::locking {

// Takes the lock named `name` in `dir`: creates the directory with its parents (mode 0755; a
// failure there is fatal: "error creating locking directory (...)" and status 1), opens the lock
// file read-only, creating it empty with mode 0400, and locks it without waiting. On success the
// open file is kept for the life of the process and the lock with it; the operating system drops
// the lock when the process ends, so a crashed agent leaves only the empty file behind. Errors:
// the opening error, or "Cannot lock file" when another process holds the lock.
Error LockProcess(const std::string& dir, const std::string& name);

// Creates the lock directory `dir` and any missing parents (mode 0755 where modes exist); an
// existing directory is fine. Errors read "mkdir <path>: <reason>", the reason in the wording of
// the facility that failed ("Not a directory" when a part of the path is a file).
Error MkdirAll(const std::string& dir);

// An open file of the operating system, opaque here: a descriptor on POSIX systems, a HANDLE on
// Windows. -1 is no file on both.
using FileHandle = std::intptr_t;

// Takes an exclusive lock on the open file without waiting: no error on success, "Cannot lock
// file" when the lock is held elsewhere or cannot be taken. The lock belongs to this open file
// (another open of the same file, in this process or another, is refused) and is released when
// the last handle of it closes. Works on a file opened read-only.
Error LockFileNoBlock(FileHandle file);

// True when the supervisor agent started this process ("__OM_SUPERVISOR" set and not empty). The
// first call writes "IsSupervisorChild <result>" at DEBUG; later calls write nothing.
bool IsSupervisorChild();

}  // namespace om::locking
