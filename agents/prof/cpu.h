// CPU-time sampling of the whole process: every 10 ms of CPU time a thread uses is charged to the
// stack it was running (on Linux a profiling timer's SIGPROF takes the stack in the thread itself;
// on Windows a sampling thread suspends and reads the others: cpu_posix.cpp, cpu_windows.cpp).
// The profile task collects the samples while the interval runs and writes the profile when
// sampling stops; periods whose stack could not be read show as "(thread could not be read)".
#pragma once

#include <string>

#include "core/errors/error.h"

namespace om::prof {

inline constexpr int kCPUSamplesPerSecond = 100;

// "cpu profiling already in use" while sampling runs.
const Error& ErrCPUProfileRunning();

Error StartCPUProfile();
bool CPUProfileRunning();
// Moves the samples taken so far out of the slots; call about once a second while sampling runs
// so that no sample is lost for want of a free slot.
void CollectCPUSamples();
// Stops sampling and writes the profile of the whole run into `out` (replacing what it held). Does
// nothing, and writes nothing, when sampling is not running.
Error StopCPUProfile(std::string* out);

}  // namespace om::prof
