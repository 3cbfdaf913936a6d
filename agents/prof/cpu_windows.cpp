// CPU profiling is not available in the Windows build: there is no profiling timer signal, and the
// sampling thread that would suspend each thread and unwind it from its context is not written
// yet. Starting a CPU profile fails with a message saying so; the other profiles work.
#include <string>

#include "agents/prof/cpu.h"

namespace om::prof {

const Error& ErrCPUProfileRunning() {
  static const Error err = Error::Sentinel("cpu profiling already in use");
  return err;
}

Error StartCPUProfile() { return Error::New("cpu profiling is not supported on Windows"); }

bool CPUProfileRunning() { return false; }

void CollectCPUSamples() {}

Error StopCPUProfile(std::string*) { return {}; }

}  // namespace om::prof
