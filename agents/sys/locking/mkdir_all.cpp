// MkdirAll over the platform's folder calls: the parent first, then the folder itself, each step
// the same on every platform, so a failure names the same part of the path everywhere (the part
// that is a file, say, rather than the folder asked for).
#include <system_error>

#include "agents/sys/locking/folder.h"
#include "agents/sys/locking/lock.h"
#include "core/errors/os_error.h"
#include "core/textfmt/format.h"

namespace om::locking {
namespace {

// Where the last element of `dir` starts, less its separator: the parent's length, 0 for none.
std::size_t ParentLength(const std::string& dir) {
  std::size_t end = dir.size();
  while (end > 0 && folder::IsSeparator(dir[end - 1])) --end;   // trailing separators
  while (end > 0 && !folder::IsSeparator(dir[end - 1])) --end;  // the last element
  return end == 0 ? 0 : end - 1;
}

}  // namespace

Error MkdirAll(const std::string& dir) {
  switch (folder::KindOf(dir)) {
    case folder::Kind::kFolder:
      return {};
    case folder::Kind::kOther:
      return fmt::Errorf("mkdir %s: %s", dir,
                         ErrorCodeText(std::make_error_code(std::errc::not_a_directory)));
    case folder::Kind::kNone:
      break;
  }
  // A parent of length 0 is the root, or none at all (a relative name of one element).
  if (const std::size_t parent = ParentLength(dir); parent > 0) {
    if (Error err = MkdirAll(dir.substr(0, parent))) return err;
  }
  if (const int code = folder::Make(dir); code != 0) {
    // Made meanwhile by someone else.
    if (folder::KindOf(dir) == folder::Kind::kFolder) return {};
    return fmt::Errorf("mkdir %s: %s", dir, OsErrorText(code));
  }
  return {};
}

}  // namespace om::locking
