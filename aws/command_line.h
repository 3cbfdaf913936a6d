// The words of a command line as a POSIX shell would split it, without expanding anything:
// blanks separate words; single quotes keep everything up to the next single quote; double
// quotes keep everything, a backslash there escaping only \ " $ ` and a line end; outside quotes
// a backslash keeps the next character. (The word-splitting of Python's shlex.split, which the
// AWS CLI uses for credential_process.)
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace om::aws {

// An error for an unclosed quote or a trailing backslash.
Result<std::vector<std::string>> SplitCommandLine(std::string_view line);

}  // namespace om::aws
