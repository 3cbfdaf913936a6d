// The operating-system side of making the lock's folder, one implementation per platform
// (folder_posix.cpp, folder_windows.cpp): a call of the system each. MkdirAll (mkdir_all.cpp)
// walks the path and words the errors over them.
#pragma once

#include <string>

namespace om::locking::folder {

enum class Kind { kNone, kFolder, kOther };

// What `path` names now: a folder, something else, or nothing that can be looked at.
Kind KindOf(const std::string& path);

// Makes the one folder `path` (mode 0755 where folders have modes) inside a parent that exists.
// 0 on success, otherwise the platform's error number (as OsErrorText words it).
int Make(const std::string& path);

// True for a character that separates the elements of a path: "/", and "\" on Windows too.
bool IsSeparator(char c);

}  // namespace om::locking::folder
