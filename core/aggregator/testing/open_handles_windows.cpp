// Open handles as the process's handle count.
#include <windows.h>

#include "core/aggregator/testing/open_handles.h"

namespace om::aggregator::testing {

int OpenFdCount() {
  DWORD n = 0;
  if (!::GetProcessHandleCount(::GetCurrentProcess(), &n)) return -1;
  return static_cast<int>(n);
}

}  // namespace om::aggregator::testing
