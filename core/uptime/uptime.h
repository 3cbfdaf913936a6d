// The process-wide uptime counter: a cheap, coarse clock for code that only needs to notice that
// a second has passed (the read/write deadlines of xnet's wrapped connections). It reads as a
// counter that starts at 1, lets a tick at the first whole second since start pass and adds 1 on
// every later whole second: 1 for the first two seconds, then the whole seconds since start.
//
// The value is worked out from the monotonic clock when it is read, so no timer task wakes every
// second for a counter that is read only while a connection is busy.
#pragma once

#include <chrono>
#include <cstdint>

namespace om::uptime {

// The current value; notes the start time if nothing has noted it yet.
uint32_t Get();

// Notes the start time. Idempotent; it also runs once at process start.
void Start();

// The counting rule: the value at `since_start` after the start.
uint32_t CountAt(std::chrono::nanoseconds since_start);

}  // namespace om::uptime
