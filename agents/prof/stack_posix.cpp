// Stacks through glibc's backtrace, which follows the unwind tables (frame pointers are not kept by
// every library) and steps through signal frames.
#include <execinfo.h>
#include <ucontext.h>

#include <algorithm>
#include <mutex>

#include "agents/prof/stack.h"

namespace om::prof {
namespace {

// The program counter saved in a signal handler's context, 0 where this platform is not known.
uintptr_t InterruptedPc(const void* ucontext) {
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

}  // namespace

void PrepareUnwinder() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* frames[4];
    ::backtrace(frames, 4);
  });
}

int CaptureStack(uintptr_t* out, int max, int skip) {
  void* frames[kMaxFrames + 16];
  const int want = std::min(max + skip + 1, static_cast<int>(sizeof frames / sizeof frames[0]));
  const int n = ::backtrace(frames, want);
  int written = 0;
  for (int i = skip + 1; i < n && written < max; ++i) {  // frame 0 is this function
    out[written++] = reinterpret_cast<uintptr_t>(frames[i]);
  }
  return written;
}

int CaptureInterruptedStack(const void* ucontext, uintptr_t* out, int max) {
  if (max <= 0) return 0;
  void* frames[kMaxFrames + 16];
  const int n = ::backtrace(frames, static_cast<int>(sizeof frames / sizeof frames[0]));
  const uintptr_t pc = InterruptedPc(ucontext);
  // The frames of the handler and of the signal trampoline come first; the unwinder reports the
  // interrupted frame with its exact program counter, which the context gives too.
  int first = -1;
  for (int i = 0; i < n; ++i) {
    if (reinterpret_cast<uintptr_t>(frames[i]) == pc) {
      first = i;
      break;
    }
  }
  int written = 0;
  if (pc != 0) out[written++] = pc + 1;
  if (first < 0) {
    // The handler was not entered through a signal frame (a sanitizer runtime may call it later,
    // from its own code): the frames below the handler lead back to the interrupted code.
    first = 1;  // this function, then the handler
  }
  for (int i = first + 1; i < n && written < max; ++i) {
    out[written++] = reinterpret_cast<uintptr_t>(frames[i]);
  }
  return written;
}

}  // namespace om::prof
