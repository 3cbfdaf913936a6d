// Call-stack capture for the profiles. A stack is a list of return addresses, innermost first; the
// instruction a signal interrupted is stored plus one, so that every stored address minus one lies
// inside the instruction that was running or calling.
#pragma once

#include <cstdint>

namespace om::prof {

// Deepest stack kept; deeper stacks are cut at their outer end.
inline constexpr int kMaxFrames = 64;

// Loads the unwinder (the first unwind may allocate and take locks). Call before a signal handler
// may capture a stack; cheap after the first call.
void PrepareUnwinder();

// The caller's stack into `out` (at most `max` frames), leaving out the innermost `skip` frames of
// the caller itself. Returns the number of frames written.
int CaptureStack(uintptr_t* out, int max, int skip);

// The stack of interrupted code, from the interrupted instruction outwards, given its saved
// context: a signal handler's third argument where threads are sampled by signals, the CONTEXT of
// a suspended thread where they are suspended and read by another thread. Async-signal-safe once
// PrepareUnwinder has run.
int CaptureInterruptedStack(const void* ucontext, uintptr_t* out, int max);

}  // namespace om::prof
