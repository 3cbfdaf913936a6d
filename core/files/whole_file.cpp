#include "core/files/whole_file.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "core/files/open_read.h"
#include "core/files/path.h"

namespace om::files {
namespace {

// The size of the open file as the C library sees it before reading, or -1 where it cannot tell
// (a pipe, or a size beyond what a long holds). Meaningless for a folder, which a POSIX system
// opens: its "end" is a position in its index.
long long SizeOf(std::FILE* f) {
  if (std::fseek(f, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(f);
  if (std::fseek(f, 0, SEEK_SET) != 0) return -1;
  return end;
}

}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path, int* open_errno) {
  BoundedRead r = ReadFileAtMost(path, std::numeric_limits<std::size_t>::max() - 1);
  if (open_errno != nullptr) *open_errno = r.open_errno;
  return std::move(r.bytes);
}

BoundedRead ReadFileAtMost(const std::string& path, std::size_t max_bytes) {
  BoundedRead out;
  int err = 0;
  std::FILE* f = internal::OpenForReading(path, &err);
  if (f == nullptr) {
    // A POSIX system opens a folder and then fails to read it; Windows refuses to open it at all.
    // Both are "opened, unreadable" here, so callers apply one rule everywhere.
    std::error_code ec;
    const bool folder = std::filesystem::is_directory(PathFromUtf8(path), ec);
    out.open_errno = folder ? 0 : err;
    return out;
  }
  // A size the system knows, of a file rather than a folder.
  std::error_code ec;
  const long long size = SizeOf(f);
  const bool sized = size > 0 && !std::filesystem::is_directory(PathFromUtf8(path), ec);
  if (sized && static_cast<unsigned long long>(size) > max_bytes) {
    std::fclose(f);
    out.too_large = true;
    return out;
  }
  std::string bytes;
  // One allocation for a file of a known size, rather than a doubling that holds old and new;
  // at most kReserveLimit ahead of the bytes actually read.
  constexpr unsigned long long kReserveLimit = 16u << 20;
  if (sized)
    bytes.reserve(static_cast<std::size_t>(std::min<unsigned long long>(size, kReserveLimit)) + 1);
  char buf[8192];
  bool failed = false;
  while (true) {
    // Up to one byte past the limit: enough to tell that the file holds more.
    const std::size_t want = std::min(sizeof buf, max_bytes + 1 - bytes.size());
    const std::size_t n = std::fread(buf, 1, want, f);
    bytes.append(buf, n);
    if (bytes.size() > max_bytes) {
      out.too_large = true;
      break;
    }
    if (n < want) {
      failed = std::ferror(f) != 0;
      break;
    }
  }
  std::fclose(f);  // read-only: nothing to lose on close
  if (out.too_large || failed) return out;
  out.bytes = std::move(bytes);
  return out;
}

}  // namespace om::files
