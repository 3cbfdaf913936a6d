// The platform's part of the whole-file reader: opening a file for reading by its UTF-8 name.
#pragma once

#include <cstdio>
#include <string>

namespace om::files::internal {

// `path` opened for reading in binary mode, or nullptr with `*err` set to the platform's error
// number (errno on POSIX systems, the Windows error number on Windows; OsErrorText reads both).
std::FILE* OpenForReading(const std::string& path, int* err);

}  // namespace om::files::internal
