// CPU-time sampling of the whole process: a profiling timer delivers SIGPROF for every 10 ms of CPU
// time the process uses, to the thread that was using it, and the handler stores that thread's
// stack into preallocated slots. The profile task empties the slots while the interval runs and
// writes the profile when sampling stops.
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
