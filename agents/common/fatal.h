// Fatal stops of the agent with a status of the caller's choice. Unlike log::Fatalln (status 1,
// process ID only from INFO up) the line always carries the process ID, and a watchdog ends the
// process after 5 seconds should the log write block.
//
//   common::Fatalln(7, "can't fetch configuration:", err);
#pragma once

#include <chrono>
#include <string_view>

#include "core/textfmt/format.h"
#include "log/log.h"

namespace om::common {

// An exit status that remembers where it was written, for the source location at log level 7.
struct ExitStatus {
  int code;
  log::Here here;
  ExitStatus(int c, log::Here h = log::Here()) : code(c), here(h) {}  // NOLINT: implicit by design
};

// Writes "[FATAL] pid[N] message" through the line logger when the log level is above 0.
void LogFatal(std::string_view message, const log::Here& here = log::Here());

// Starts a task that ends the process with `status` once the watchdog delay (5 s) has passed.
void StartExitWatchdog(int status);
// Test-only: changes the watchdog delay.
void TEST_SetExitWatchdogDelay(std::chrono::nanoseconds delay);

// Starts the watchdog, writes the values separated by blanks with LogFatal, and ends the process
// with the status. The status is applied on every way out, also when forming or writing the line
// fails.
template <class... A>
[[noreturn]] void Fatalln(ExitStatus status, const A&... values) {
  StartExitWatchdog(status.code);
  try {
    LogFatal(fmt::Sprintln(values...), status.here);
  } catch (...) {
    // The status below is what matters now.
  }
  log::Exit(status.code);
}

}  // namespace om::common
