/*
 * Opens with plain fopen, passing the name's bytes through unchanged.
 */
#include <cerrno>

#include "core/files/open_read.h"

namespace om::files::internal {

std::FILE* OpenForReading(const std::string& path, int* err) {
  // Cleared so that a failure cannot report a number left by an earlier call.
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) *err = errno;
  return f;
}

}  // namespace om::files::internal
