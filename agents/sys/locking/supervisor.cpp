#include <cstdlib>
#include <mutex>

#include "agents/sys/locking/lock.h"
#include "log/log.h"

namespace om::locking {

bool IsSupervisorChild() {
  const char* marker = std::getenv("__OM_SUPERVISOR");
  const bool child = marker != nullptr && *marker != '\0';
  static std::once_flag logged;
  std::call_once(logged, [child] { log::Debugf("IsSupervisorChild %v", child); });
  return child;
}

}  // namespace om::locking
