// The compact time stamp of metric samples, event start times and the check-in schedule: whole
// Unix seconds in 32 bits (wraps in 2106).
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>

namespace om::ts {

using Ts = uint32_t;
using TimePoint = std::chrono::system_clock::time_point;

// The current wall-clock time in whole seconds, truncated toward the past.
Ts Now();
// A point in time as a Ts, truncated toward the past and cut to 32 bits.
Ts FromTime(TimePoint t);
// The start of that second.
TimePoint Time(Ts t);

// A deterministic second in [t, t + n): t plus the first 4 bytes (big-endian) of the MD5 digest
// of the 4 big-endian bytes of t + salt, modulo n. Only the first salt is used. n must be positive
// (0 throws std::invalid_argument).
Ts RandomlyWithinNext(Ts t, uint32_t n, std::initializer_list<uint32_t> salts = {});

}  // namespace om::ts
