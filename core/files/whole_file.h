// Reading a whole file into memory, for the small files the agent reads at once (its JSON
// configuration, the AWS shared config and credentials files, token files).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace om::files {

// Every byte of the file at `path`, read in binary mode. Nothing when the file cannot be opened
// or a read fails after opening (a folder, on every platform). `path` is UTF-8 on every platform.
// When `open_errno` is given it receives the platform's error number of a failed open (errno on
// POSIX systems, the Windows error number on Windows: OsErrorText gives the system's text for
// either), and 0 in every other case, so a caller can tell a missing or forbidden file from one
// that opened but could not be read.
std::optional<std::string> ReadWholeFile(const std::string& path, int* open_errno = nullptr);

// What ReadFileAtMost found.
struct BoundedRead {
  std::optional<std::string> bytes;  // the whole file, when it opened, read and fit the limit
  int open_errno = 0;                // as ReadWholeFile gives it
  bool too_large = false;            // the file holds more than the limit
};

// ReadWholeFile for a file that may be far larger than any the caller would take: a file whose
// size is known to exceed `max_bytes` is refused before any byte is read, and the read itself
// stops one byte past the limit, since the file may grow meanwhile or have no size (a pipe, a
// device). So at most max_bytes + 1 bytes are ever held.
BoundedRead ReadFileAtMost(const std::string& path, std::size_t max_bytes);

}  // namespace om::files
