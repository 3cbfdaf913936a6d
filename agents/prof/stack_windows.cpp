// Call stacks on Windows: RtlCaptureStackBackTrace walks the caller's own stack through the
// unwind tables of the loaded modules. There are no signal handlers here, so no interrupted
// stack is ever handed in.
#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "agents/prof/stack.h"

namespace om::prof {

void PrepareUnwinder() {}

int CaptureStack(uintptr_t* out, int max, int skip) {
  void* frames[kMaxFrames];
  const int want = std::clamp(max, 0, kMaxFrames);
  // One more frame to leave out: this function.
  const int n = ::RtlCaptureStackBackTrace(static_cast<DWORD>(skip + 1), static_cast<DWORD>(want),
                                           frames, nullptr);
  for (int i = 0; i < n; ++i) out[i] = reinterpret_cast<uintptr_t>(frames[i]);
  return n;
}

int CaptureInterruptedStack(const void*, uintptr_t*, int) { return 0; }

}  // namespace om::prof
