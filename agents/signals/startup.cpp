#include "agents/signals/startup.h"

#include <thread>
#include <utility>

#include "core/sync/detached_thread.h"
#include "log/log.h"

namespace om::agentsignals {

StartupGate::StartupGate(std::string name, std::string version)
    : name_(std::move(name)), version_(std::move(version)) {}

bool StartupGate::Proceed() {
  MutexLock lock(&mu_);
  return phase_ == Phase::kStarting;
}

bool StartupGate::Finish(ExitSequence seq) {
  MutexLock lock(&mu_);
  if (phase_ != Phase::kStarting) return false;
  seq_ = std::move(seq);
  phase_ = Phase::kRunning;
  return true;
}

void StartupGate::Stop(const signals::Signal& signal) {
  std::optional<ExitSequence> seq;
  {
    MutexLock lock(&mu_);
    if (phase_ == Phase::kStopped) return;
    if (phase_ == Phase::kRunning) seq = std::move(seq_);
    phase_ = Phase::kStopped;
  }
  if (seq) {
    RunExitSequence(signal, *seq, progress_);
    return;
  }
  // Nothing was announced to the service, so there is no shutdown to announce either; whatever
  // start-up was waiting for is abandoned with the process.
  log::PrintlnLast(name_, "version", version_, "stopped during start-up on", signal);
}

void ServeStandardSignals(std::shared_ptr<StartupGate> gate) {
  signals::Install();
  StartDetachedThread([gate = std::move(gate)] {
    signals::Serve([&gate](const signals::Signal& signal) {
      gate->Stop(signal);
      log::Exit(0);
    });
  });
}

}  // namespace om::agentsignals
