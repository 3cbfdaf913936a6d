// The text of operating-system errors: one wording per platform, so every OS error the agent
// reports reads the same way whichever file reports it.
#pragma once

#include <string>
#include <system_error>

namespace om {

// The C library's text for an errno value, on every platform ("No such file or directory"). For
// the errors of the C and C++ libraries (fopen, std::filesystem), which speak errno everywhere.
std::string ErrnoText(int errnum);

// The system's text for an error number of the platform's own API: errno on POSIX (the same text
// as ErrnoText); GetLastError or WSAGetLastError on Windows (the system message without its
// trailing period, as win32::ErrorText gives it).
std::string OsErrorText(int code);

// The text of an error code of the C++ library (std::filesystem, say), worded by the facility its
// category stands for: the same number reads "Not a directory" as an errno value and "Bad unit"
// as a Windows error, and which one a library function gives differs by platform and library
// version. The generic category reads as ErrnoText; any other category by its own message, with
// a trailing period and line end dropped as OsErrorText drops them.
std::string ErrorCodeText(const std::error_code& ec);

// `text` with its first letter in lower case unless it opens an acronym ("Connection refused"
// gives "connection refused", "RFS specific error" stays): the wording of the messages that
// follow Go's, whose system errors are all in lower case.
std::string LowerInitial(std::string text);

}  // namespace om
