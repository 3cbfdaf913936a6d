#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "agents/om-docdb-control/options.h"
#include "core/errors/os_error.h"
#include "core/textfmt/format.h"

namespace om::docdbcontrol {

Result<std::vector<int>> AllowedProcessors() {
  cpu_set_t now;
  CPU_ZERO(&now);
  if (::sched_getaffinity(0, sizeof now, &now) != 0) {
    return {{}, fmt::Errorf("sched_getaffinity: %s", OsErrorText(errno))};
  }
  std::vector<int> out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &now)) out.push_back(cpu);
  }
  return {std::move(out), {}};
}

// Linux keeps one affinity per thread, and setting it for the caller leaves the threads already
// running (the libraries' own, started before the options were read) on every processor. So
// every thread listed in /proc/self/task is set by its ID. A thread started while the list is
// read takes its creator's mask, which may still be the old one, so the list is read again until
// a reading shows no thread that was not set.
Error RunOnlyOnProcessor(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  // The caller first: what it starts from now on is born with the one processor.
  if (::sched_setaffinity(0, sizeof one, &one) != 0) {
    return fmt::Errorf("sched_setaffinity: %s", OsErrorText(errno));
  }
  std::set<long> set;
  constexpr int kReadings = 16;  // threads that keep starting threads are not this program's
  for (int reading = 0; reading < kReadings; ++reading) {
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return fmt::Errorf("/proc/self/task: %s", OsErrorText(errno));
    bool fresh = false;
    Error err;
    while (const dirent* e = ::readdir(dir)) {
      const long tid = std::strtol(e->d_name, nullptr, 10);
      if (tid <= 0 || !set.insert(tid).second) continue;
      fresh = true;
      // A thread that ended meanwhile (ESRCH) needs nothing.
      if (::sched_setaffinity(static_cast<pid_t>(tid), sizeof one, &one) != 0 && errno != ESRCH &&
          !err) {
        err = fmt::Errorf("sched_setaffinity of thread %d: %s", tid, OsErrorText(errno));
      }
    }
    ::closedir(dir);
    if (err) return err;
    if (!fresh) return {};
  }
  return Error::New("threads kept starting while the processor was set");
}

}  // namespace om::docdbcontrol
