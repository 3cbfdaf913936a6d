// The platform side of the CPU profile (cpu.h): the sampler that charges the processor time of
// the process's threads to their stacks, one implementation per platform (cpu_posix.cpp: a
// profiling timer's signal; cpu_windows.cpp: a thread that suspends the others). The profile run
// of cpu.cpp orders the calls: StartSampler, then any number of DrainSamples, then StopSampler,
// one at a time.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "agents/prof/cpu.h"
#include "core/errors/error.h"

namespace om::prof {

// The processor time one sample stands for.
inline constexpr int64_t kCPUPeriodNanos = 1'000'000'000 / kCPUSamplesPerSecond;

// Sampling periods charged to stacks, and those that have no stack to be charged to.
struct CPUSamples {
  std::map<std::vector<uintptr_t>, int64_t> by_stack;
  int64_t unreadable = 0;  // the thread's stack could not be read
  int64_t lost = 0;        // taken, but there was no room to keep it

  // Charges `periods` to `stack`, or to `unreadable` when the stack is empty.
  void Add(std::span<const uintptr_t> stack, int64_t periods);
  // Moves everything `other` holds into these counts.
  void TakeFrom(CPUSamples& other);
};

// Starts charging periods; the error when sampling cannot start (nothing then runs).
Error StartSampler();
// Adds the periods charged since the last call into `into`. Called while the sampler runs, about
// once a second.
void DrainSamples(CPUSamples& into);
// Stops the sampler and adds what is left into `into`.
void StopSampler(CPUSamples& into);

}  // namespace om::prof
