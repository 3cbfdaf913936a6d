// Open files counted in /proc/self/fd.
#include <dirent.h>

#include "core/aggregator/testing/open_handles.h"

namespace om::aggregator::testing {

int OpenFdCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (::readdir(d)) ++n;
  ::closedir(d);
  return n;
}

}  // namespace om::aggregator::testing
