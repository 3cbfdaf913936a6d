// Sampled heap profiling. While sampling is on, about one allocation per `rate` bytes allocated is
// recorded with its stack (the gaps between samples are drawn from an exponential distribution, so
// every byte has the same chance to be picked); a recorded block that is released is counted as
// freed. The allocations seen are those of the C++ allocation functions, which alloc_hooks.cpp
// replaces in the programs that link it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/errors/error.h"

namespace om::prof {

// The sampling rate of the heap profile type: one sample per 4096 bytes on average.
inline constexpr int64_t kHeapProfileRate = 4096;

// Average bytes between samples; zero or less switches sampling off. Returns the previous rate.
// Switching off forgets what was recorded: the next heap profile covers the time since sampling
// was switched on again.
int64_t SetHeapSampleRate(int64_t bytes);
int64_t HeapSampleRate();

// The heap profile (alloc_objects, alloc_space, inuse_objects, inuse_space), each value estimated
// for all allocations from the sampled ones, into `out` (replacing what it held).
Error WriteHeapProfile(std::string* out);

// True in programs that link the allocation hooks (om_prof_hooks).
bool AllocationHooksLinked();

namespace internal {

// Read (relaxed) by the hooks on every allocation and release: all they cost while it is false.
inline std::atomic<bool> heap_sampling{false};
inline std::atomic<bool> alloc_hooks_linked{false};

void OnAllocation(void* p, std::size_t size);
void OnRelease(void* p);

}  // namespace internal
}  // namespace om::prof
