// Call stacks on Windows: RtlCaptureStackBackTrace walks the caller's own stack through the
// unwind tables of the loaded modules. A stack from a saved register context (a CONTEXT, handed
// in where a signal handler would hand in its ucontext) is unwound one frame at a time with
// RtlVirtualUnwind (suspend_windows.cpp).
#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "agents/prof/stack.h"
#include "agents/prof/suspend_windows.h"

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

int CaptureInterruptedStack(const void* context, uintptr_t* out, int max) {
  if (context == nullptr) return 0;
  return UnwindFromContext(*static_cast<const CONTEXT*>(context), nullptr, out, max);
}

}  // namespace om::prof
