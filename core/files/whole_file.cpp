#include "core/files/whole_file.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/files/open_read.h"
#include "core/files/path.h"

namespace om::files {

std::optional<std::string> ReadWholeFile(const std::string& path, int* open_errno) {
  if (open_errno != nullptr) *open_errno = 0;
  int err = 0;
  std::FILE* f = internal::OpenForReading(path, &err);
  if (f == nullptr) {
    // A POSIX system opens a folder and then fails to read it; Windows refuses to open it at all.
    // Both are "opened, unreadable" here, so callers apply one rule everywhere.
    std::error_code ec;
    const bool folder = std::filesystem::is_directory(PathFromUtf8(path), ec);
    if (open_errno != nullptr) *open_errno = folder ? 0 : err;
    return std::nullopt;
  }
  std::string bytes;
  char buf[8192];
  while (true) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    bytes.append(buf, n);
    if (n < sizeof buf) break;
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);  // read-only: nothing to lose on close
  if (failed) return std::nullopt;
  return bytes;
}

}  // namespace om::files
