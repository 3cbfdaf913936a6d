// A stop request that arrives while the agent is still starting. Start-up can wait a long time
// on its peers (the parameter store, the service's configuration, the check-in), so the signals
// are received from the first moment on, and a stop during start-up ends the process at once:
// nothing more is sent to the service, no start-up event follows, and the final line says the
// agent stopped during start-up. Once start-up has announced the agent (its start-up event), a
// stop runs the orderly exit sequence (exit.h), whose shutdown event then always comes after the
// start-up event.
//
//   auto gate = std::make_shared<StartupGate>(name, version);
//   ServeStandardSignals(gate);               // first thing: stops are obeyed from here on
//   if (!gate->Proceed()) Park();             // before each step that talks to the service
//   ...
//   if (!gate->Finish(exit_sequence)) Park(); // announced: from here a stop is an orderly exit
//
// Start-up calls Proceed and Finish from one task; Stop runs on the signal task. A false result
// means the process is ending: the caller must send nothing more and should simply wait.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agents/signals/exit.h"
#include "agents/signals/progress.h"
#include "core/signals/signals.h"
#include "core/sync/mutex.h"

namespace om::agentsignals {

class StartupGate {
 public:
  StartupGate(std::string name, std::string version);

  // True while start-up may go on; false once a stop has ended it.
  bool Proceed();
  // Start-up is over: from now on a stop runs `seq`. False when a stop came first.
  bool Finish(ExitSequence seq);

  // Handles a stop request. During start-up it writes the final line
  //   "<name> version <version> stopped during start-up on <signal>"
  // and returns at once; after Finish it runs the exit sequence (at most its deadline). A stop
  // after the first does nothing. The caller ends the process with status 0 afterwards.
  void Stop(const signals::Signal& signal);

 private:
  enum class Phase { kStarting, kRunning, kStopped };
  const std::string name_;
  const std::string version_;
  Mutex mu_;
  Phase phase_ GUARDED_BY(mu_) = Phase::kStarting;
  std::optional<ExitSequence> seq_ GUARDED_BY(mu_);  // set by Finish
  std::shared_ptr<ProgressSlot> progress_ = std::make_shared<ProgressSlot>();
};

// Creates the signal queue and registers both standard signals now, then serves them on a task
// of its own for the life of the process: the first stop goes to gate->Stop, after which the
// process ends with status 0. Call it once, at the very start of the agent.
void ServeStandardSignals(std::shared_ptr<StartupGate> gate);

}  // namespace om::agentsignals
