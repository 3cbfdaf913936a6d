/*
 * Implements the folder calls with the wide-character Win32 functions, widening the path first.
 */
#include <windows.h>

#include "agents/sys/locking/folder.h"
#include "core/errors/win32.h"

namespace om::locking::folder {

Kind KindOf(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesW(win32::Widen(path).c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so without this check a missing path would pass as
  // a folder.
  if (attrs == INVALID_FILE_ATTRIBUTES) return Kind::kNone;
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::kFolder : Kind::kOther;
}

int Make(const std::string& path) {
  return ::CreateDirectoryW(win32::Widen(path).c_str(), nullptr)
             ? 0
             : static_cast<int>(::GetLastError());
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace om::locking::folder
