// The process's command line and environment variables as UTF-8 text, on every platform. POSIX
// systems hand them over as bytes, which pass through unchanged; Windows keeps them in UTF-16,
// and they are converted here, once, so that an argument or value outside the ANSI code page
// ("C:\Users\Zoë", "日本") reaches the agent intact.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace om::procenv {

// The program's arguments, the program name first. On POSIX systems `argv` as main received it;
// on Windows the process's own wide command line, split by the system's rules (`argc` and `argv`,
// which hold it in the ANSI code page, are not read).
std::vector<std::string> CommandLine(int argc, const char* const* argv);

// The value of the environment variable `name`; nothing when it is not set.
std::optional<std::string> Get(const std::string& name);

}  // namespace om::procenv
