// How the agent ends on a stop request. The first interrupt or terminate signal (or the agent's
// own interrupt, signals::SelfInterrupt) runs the exit sequence on the signal task:
//   - the shutdown event is sent on a task of its own,
//   - the clean-up routine runs on another, with the progress slot,
//   - both are waited for, at most 5.5 seconds,
//   - one final line is written with Println:
//       "<name> version <version> exiting on <signal> <event marker> <extra marker>"
//     event marker: [event:sent] or [event:timeout];
//     extra marker: [extra:clean] (routine returned true), [extra:dirty] (false), [extra:panic]
//     (it threw; logged as "EXIT CLEANUP PANIC: ..."), [extra:timeout:<progress text>] (still
//     running at the deadline) or empty (no routine);
//   - the process ends with status 0.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agents/signals/progress.h"
#include "core/signals/signals.h"

namespace om::agentsignals {

// Sends the "Agent Shutdown" event with the given text; its failures are its own business.
using ShutdownEventSender = std::function<void(const std::string& message)>;
// Stops the agent's tasks; true when everything stopped cleanly. May take as long as it needs.
using Cleanup = std::function<bool(const signals::Signal& signal, ProgressSlot& progress)>;

inline constexpr std::chrono::nanoseconds kExitDeadline = std::chrono::milliseconds(5500);

struct ExitSequence {
  ShutdownEventSender send_shutdown_event;
  std::string name;
  std::string version;
  Cleanup cleanup;  // may be empty
  std::chrono::nanoseconds deadline = kExitDeadline;
};

// The markers of the final line.
struct ExitMarkers {
  std::string event;
  std::string extra;
};

// Runs the exit sequence for `signal` up to and including the final line, and returns its
// markers without ending the process. Tasks still running at the deadline are left running.
ExitMarkers RunExitSequence(const signals::Signal& signal, const ExitSequence& seq,
                            std::shared_ptr<ProgressSlot> progress);

// Test-only: the whole path from a real signal to the end of the process, without the start-up
// gate. Receives the standard signals (signals::HandleStandardSignals) and runs `seq` for the
// first one, then ends the process with status 0. Never returns. The agent itself serves its
// signals through ServeStandardSignals and StartupGate (startup.h), which run the same sequence.
[[noreturn]] void TEST_HandleStandardSignals(ExitSequence seq);

}  // namespace om::agentsignals
