// Reading a whole file into memory, for the small files the agent reads at once (its JSON
// configuration, the AWS shared config and credentials files, token files).
#pragma once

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

}  // namespace om::files
