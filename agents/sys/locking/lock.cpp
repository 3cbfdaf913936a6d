// LockProcess over the platform's lock file (lock_file.h): the same steps, messages and
// ownership on every platform.
#include "agents/sys/locking/lock.h"

#include <string>
#include <vector>

#include "agents/sys/locking/lock_file.h"
#include "agents/sys/locking/paths.h"
#include "core/errors/os_error.h"
#include "core/sync/mutex.h"
#include "core/textfmt/format.h"
#include "log/log.h"

namespace om::locking {
namespace {

// The open lock files this process holds, kept until it ends: the lock lives as long as its file
// stays open.
struct Held {
  Mutex mu;
  std::vector<FileHandle> files GUARDED_BY(mu);
};

Held& TheHeld() {
  static Held* held = new Held();  // never destroyed: the locks last to the end of the process
  return *held;
}

}  // namespace

Error LockProcess(const std::string& dir, const std::string& name) {
  if (Error err = MkdirAll(dir)) {
    log::Fatalf("error creating locking directory (%s): %s", dir, err);
  }
  const std::string path = JoinPath({dir, name});
  int os_error = 0;
  const FileHandle file = OpenLockFile(path, &os_error);
  if (file == -1) return fmt::Errorf("open %s: %s", path, OsErrorText(os_error));
  if (Error err = LockFileNoBlock(file)) {
    // Not kept: a lock this process already holds stays with its own handle.
    CloseLockFile(file);
    return err;
  }
  Held& held = TheHeld();
  MutexLock lock(&held.mu);
  held.files.push_back(file);
  return {};
}

}  // namespace om::locking
