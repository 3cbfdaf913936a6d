/*
 * Implements the folder calls with stat and mkdir; stat follows symbolic links, so a link to a
 * folder counts as a folder.
 */
#include <sys/stat.h>

#include <cerrno>

#include "agents/sys/locking/folder.h"

namespace om::locking::folder {

Kind KindOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Kind::kNone;
  return S_ISDIR(st.st_mode) ? Kind::kFolder : Kind::kOther;
}

int Make(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 ? 0 : errno; }

bool IsSeparator(char c) { return c == '/'; }

}  // namespace om::locking::folder
