#include <sched.h>

#include <cerrno>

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

// Called on the start-up task before any other task exists; tasks started later inherit the mask.
Error RunOnlyOnProcessor(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (::sched_setaffinity(0, sizeof one, &one) != 0) {
    return fmt::Errorf("sched_setaffinity: %s", OsErrorText(errno));
  }
  return {};
}

}  // namespace om::docdbcontrol
