// The lock file on POSIX systems. The lock is flock(2)'s exclusive lock: like the byte-range lock
// the product takes elsewhere it is refused at once while another process holds it and dropped by
// the kernel when the holder ends, and unlike fcntl(2) write locks it can be taken on a descriptor
// opened read-only (the lock file is mode 0400). It belongs to the open file, not to the process,
// so closing some other descriptor of the same file never drops it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agents/sys/locking/lock.h"
#include "agents/sys/locking/paths.h"
#include "core/errors/os_error.h"
#include "core/textfmt/format.h"
#include "log/log.h"

namespace om::locking {
namespace {

// The open lock file, kept until the process ends.
int g_lock_fd = -1;

Error PathError(const char* op, const std::string& path, int err) {
  return fmt::Errorf("%s %s: %s", op, path, OsErrorText(err));
}

// Creates `dir` and any missing parents with `mode`; an existing directory is fine.
Error MkdirAllMode(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : PathError("mkdir", dir, ENOTDIR);
  }
  // The parent first (everything before the last element).
  std::size_t end = dir.size();
  while (end > 0 && dir[end - 1] == '/') --end;
  std::size_t slash = dir.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAllMode(dir.substr(0, slash), mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int e = errno;
    // Made meanwhile by someone else.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, e);
  }
  return {};
}

}  // namespace

Error MkdirAll(const std::string& dir) { return MkdirAllMode(dir, 0755); }

Error LockFileNoBlock(FileHandle file) {
  const int fd = static_cast<int>(file);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error::New("Cannot lock file");
  return {};
}

Error LockProcess(const std::string& dir, const std::string& name) {
  if (Error err = MkdirAll(dir)) {
    log::Fatalf("error creating locking directory (%s): %s", dir, err);
  }
  const std::string path = JoinPath({dir, name});
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) return PathError("open", path, errno);
  if (Error err = LockFileNoBlock(fd)) {
    // Not kept: a lock this process already holds stays with its own descriptor.
    ::close(fd);
    return err;
  }
  g_lock_fd = fd;
  return {};
}

}  // namespace om::locking
