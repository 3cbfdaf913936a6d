// The lock file on POSIX systems. The lock is flock(2)'s exclusive lock: like the byte-range lock
// the product takes elsewhere it is refused at once while another process holds it and dropped by
// the kernel when the holder ends, and unlike fcntl(2) write locks it can be taken on a descriptor
// opened read-only (the lock file is mode 0400). It belongs to the open file, not to the process,
// so closing some other descriptor of the same file never drops it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "agents/sys/locking/lock.h"
#include "agents/sys/locking/lock_file.h"

namespace om::locking {

FileHandle OpenLockFile(const std::string& path, int* os_error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) *os_error = errno;
  return fd;
}

void CloseLockFile(FileHandle file) { ::close(static_cast<int>(file)); }

Error LockFileNoBlock(FileHandle file) {
  const int fd = static_cast<int>(file);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error::New("Cannot lock file");
  return {};
}

}  // namespace om::locking
