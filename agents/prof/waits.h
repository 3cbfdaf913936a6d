// The block and mutex profiles: stacks at which tasks waited, recorded through wait_hooks.h.
#pragma once

#include <cstdint>
#include <string>

#include "core/errors/error.h"

namespace om::prof {

// Rates of the block and mutex profile types.
inline constexpr int64_t kBlockProfileRate = 10;  // one sample per 10 ns spent waiting
inline constexpr int kMutexProfileFraction = 10;  // one in ten contention events

// A wait of `rate` nanoseconds or more is always recorded, a shorter one with probability
// waited/rate. Zero or less switches recording off and forgets what was recorded.
void SetBlockProfileRate(int64_t rate);
// One in `fraction` contention events is recorded on average; zero or less switches recording off
// and forgets what was recorded. Returns the previous fraction.
int SetMutexProfileFraction(int fraction);

// Profiles (contentions, delay in nanoseconds) into `out`, replacing what it held. The values are
// estimates for all events from the recorded ones.
Error WriteBlockProfile(std::string* out);
Error WriteMutexProfile(std::string* out);

}  // namespace om::prof
