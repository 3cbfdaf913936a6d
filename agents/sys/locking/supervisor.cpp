/*
 * Reads the environment variable afresh on each call, but logs only the first call's answer, once
 * per process.
 */
#include <mutex>

#include "agents/sys/locking/lock.h"
#include "core/procenv/procenv.h"
#include "log/log.h"

namespace om::locking {

bool IsSupervisorChild() {
  const bool child = !procenv::Get("__OM_SUPERVISOR").value_or("").empty();
  static std::once_flag logged;
  std::call_once(logged, [child] { log::Debugf("IsSupervisorChild %v", child); });
  return child;
}

}  // namespace om::locking
