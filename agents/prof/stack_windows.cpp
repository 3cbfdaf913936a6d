// Call stacks on Windows: RtlCaptureStackBackTrace walks the caller's own stack through the
// unwind tables of the loaded modules. Another thread's stack is unwound from its suspended
// register context (a CONTEXT, handed in where a signal handler would hand in its ucontext) one
// frame at a time with RtlVirtualUnwind, which reads only the unwind tables and the stack: it
// allocates nothing and takes no lock, so it may run while the thread it reads is suspended.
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

int CaptureInterruptedStack(const void* context, uintptr_t* out, int max) {
  if (context == nullptr || max <= 0) return 0;
  CONTEXT ctx = *static_cast<const CONTEXT*>(context);
  int written = 0;
  while (written < max && ctx.Rip != 0) {
    // The interrupted instruction is stored plus one, the return addresses as they are.
    out[written] = static_cast<uintptr_t>(ctx.Rip) + (written == 0 ? 1 : 0);
    ++written;
    const DWORD64 pc = ctx.Rip;
    const DWORD64 sp = ctx.Rsp;
    DWORD64 image_base = 0;
    PRUNTIME_FUNCTION fn = ::RtlLookupFunctionEntry(pc, &image_base, nullptr);
    if (fn == nullptr) {
      // Only the interrupted frame may be a leaf function (no table entry, nothing pushed): its
      // return address is on top of the stack. Further out, code without unwind tables cannot
      // be walked through.
      if (written > 1 || sp == 0 || sp % 8 != 0) break;
      ctx.Rip = *reinterpret_cast<const DWORD64*>(sp);
      ctx.Rsp = sp + 8;
    } else {
      void* handler_data = nullptr;
      DWORD64 establisher = 0;
      ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, pc, fn, &ctx, &handler_data, &establisher,
                         nullptr);
    }
    // A stack only grows outwards as it unwinds; anything else is a broken frame.
    if (ctx.Rsp <= sp) break;
  }
  return written;
}

}  // namespace om::prof
