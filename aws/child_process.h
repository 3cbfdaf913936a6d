// Running a helper program the configuration names (credential_process) and taking what it
// writes to standard output. No shell is involved: on POSIX the command line is split into words
// as a shell would quote them (quotes and backslashes, no expansion) and the first word is looked
// for on PATH; on Windows the command line goes to CreateProcessW as written, and the program
// splits its own arguments as every Windows program does. Standard input is empty, standard error
// is the agent's own. The run is bounded: a program that outlives the time limit is killed (with
// the processes it started), and output past the byte limit is an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "core/errors/error.h"

namespace om::aws {

struct ChildLimits {
  std::chrono::milliseconds time_limit = std::chrono::minutes(1);
  std::size_t max_output = 64 * 1024;
};

struct ChildRun {
  bool exited = false;  // false: ended by a signal
  int status = 0;       // the exit status, or the signal's number
  std::string output;   // standard output, at most max_output bytes
  bool Succeeded() const { return exited && status == 0; }
  // "exit status 3" or "signal 9", for errors.
  std::string HowEnded() const;
};

// Errors name the program's first word only (the rest may hold secrets) and never its output.
Result<ChildRun> RunCapturingOutput(const std::string& command_line, const ChildLimits& limits);

}  // namespace om::aws
