// CPU sampling through the profiling timer: it delivers SIGPROF for every 10 ms of processor time
// the process uses, to the thread that was using it, and the handler stores that thread's stack
// into preallocated slots that it claims with one compare-and-swap each; it takes no lock and
// allocates nothing. DrainSamples empties the slots. The handler stays installed once set (a
// SIGPROF still in flight after the timer stopped must not meet the default action, which ends
// the process); it does nothing while sampling is off.
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "agents/prof/cpu_sampler.h"
#include "agents/prof/stack.h"
#include "core/errors/os_error.h"
#include "core/textfmt/format.h"

namespace om::prof {
namespace {

enum SlotState : int { kEmpty = 0, kWriting = 1, kFull = 2 };

struct Slot {
  std::atomic<int> state{kEmpty};
  int depth = 0;
  uintptr_t pc[kMaxFrames];
};

// Room for several seconds of samples of a busy machine between two collections.
constexpr size_t kSlots = 4096;

Slot* g_slots = nullptr;  // allocated once, never freed: a late handler may still look at it
std::atomic<bool> g_sampling{false};
std::atomic<int> g_in_handler{0};
std::atomic<uint64_t> g_cursor{0};
std::atomic<uint64_t> g_lost{0};

extern "C" void OnSigprof(int, siginfo_t*, void* ucontext) {
  const int saved_errno = errno;
  g_in_handler.fetch_add(1);
  if (g_sampling.load()) {
    Slot& slot = g_slots[g_cursor.fetch_add(1, std::memory_order_relaxed) % kSlots];
    int expected = kEmpty;
    if (slot.state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) {
      slot.depth = CaptureInterruptedStack(ucontext, slot.pc, kMaxFrames);
      slot.state.store(kFull, std::memory_order_release);
    } else {
      g_lost.fetch_add(1, std::memory_order_relaxed);
    }
  }
  g_in_handler.fetch_sub(1);
  errno = saved_errno;
}

Error SetTimer(long usec) {
  itimerval t{};
  t.it_interval.tv_usec = usec;
  t.it_value.tv_usec = usec;
  if (::setitimer(ITIMER_PROF, &t, nullptr) != 0) {
    return fmt::Errorf("setitimer: %s", OsErrorText(errno));
  }
  return {};
}

}  // namespace

Error StartSampler() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    PrepareUnwinder();
    g_slots = new Slot[kSlots];
    struct sigaction sa {};
    sa.sa_sigaction = OnSigprof;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPROF, &sa, nullptr);
  });
  g_lost.store(0);
  g_sampling.store(true);
  if (Error err = SetTimer(kCPUPeriodNanos / 1000)) {
    g_sampling.store(false);
    return err;
  }
  return {};
}

void DrainSamples(CPUSamples& into) {
  for (size_t i = 0; i < kSlots; ++i) {
    Slot& slot = g_slots[i];
    if (slot.state.load(std::memory_order_acquire) != kFull) continue;
    into.Add(std::span<const uintptr_t>(slot.pc, static_cast<size_t>(slot.depth)), 1);
    slot.state.store(kEmpty, std::memory_order_release);
  }
}

void StopSampler(CPUSamples& into) {
  // Disarming with a valid value cannot fail, and a tick that still came finds sampling off.
  (void)SetTimer(0);
  g_sampling.store(false);
  // A handler that saw sampling on may still be writing its slot.
  while (g_in_handler.load() != 0) std::this_thread::yield();
  DrainSamples(into);
  into.lost += static_cast<int64_t>(g_lost.exchange(0));
}

}  // namespace om::prof
