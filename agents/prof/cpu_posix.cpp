// The SIGPROF handler stores stacks into slots that it claims with one compare-and-swap each; it
// takes no lock and allocates nothing. The handler stays installed once set (a SIGPROF still in
// flight after the timer stopped must not meet the default action, which ends the process); it
// does nothing while sampling is off.
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "agents/prof/builder.h"
#include "agents/prof/cpu.h"
#include "agents/prof/stack.h"
#include "core/errors/os_error.h"
#include "core/sync/mutex.h"
#include "core/textfmt/format.h"

namespace om::prof {
namespace {

using std::chrono::nanoseconds;

constexpr int64_t kPeriodNanos = 1'000'000'000 / kCPUSamplesPerSecond;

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

// What the profile task holds between start and stop, under its lock.
struct Run {
  Mutex mu;
  bool running GUARDED_BY(mu) = false;
  std::chrono::system_clock::time_point start GUARDED_BY(mu);
  std::chrono::steady_clock::time_point start_steady GUARDED_BY(mu);
  std::map<std::vector<uintptr_t>, int64_t> counts GUARDED_BY(mu);
};

Run& TheRun() {
  static Run* run = new Run();
  return *run;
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

void CollectLocked(Run& run) REQUIRES(run.mu) {
  for (size_t i = 0; i < kSlots; ++i) {
    Slot& slot = g_slots[i];
    if (slot.state.load(std::memory_order_acquire) != kFull) continue;
    if (slot.depth > 0) ++run.counts[std::vector<uintptr_t>(slot.pc, slot.pc + slot.depth)];
    slot.state.store(kEmpty, std::memory_order_release);
  }
}

}  // namespace

const Error& ErrCPUProfileRunning() {
  static const Error err = Error::Sentinel("cpu profiling already in use");
  return err;
}

Error StartCPUProfile() {
  Run& run = TheRun();
  MutexLock lock(&run.mu);
  if (run.running) return ErrCPUProfileRunning();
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
  run.counts.clear();
  g_lost.store(0);
  run.start = std::chrono::system_clock::now();
  run.start_steady = std::chrono::steady_clock::now();
  g_sampling.store(true);
  if (Error err = SetTimer(kPeriodNanos / 1000)) {
    g_sampling.store(false);
    return err;
  }
  run.running = true;
  return {};
}

bool CPUProfileRunning() {
  Run& run = TheRun();
  MutexLock lock(&run.mu);
  return run.running;
}

void CollectCPUSamples() {
  Run& run = TheRun();
  MutexLock lock(&run.mu);
  if (run.running) CollectLocked(run);
}

Error StopCPUProfile(std::string* out) {
  Run& run = TheRun();
  MutexLock lock(&run.mu);
  if (!run.running) return {};
  // Disarming with a valid value cannot fail, and a tick that still came finds sampling off.
  (void)SetTimer(0);
  g_sampling.store(false);
  // A handler that saw sampling on may still be writing its slot.
  while (g_in_handler.load() != 0) std::this_thread::yield();
  CollectLocked(run);
  run.running = false;
  auto counts = std::move(run.counts);
  run.counts.clear();
  const uint64_t lost = g_lost.exchange(0);
  const auto elapsed = std::chrono::steady_clock::now() - run.start_steady;
  const auto start = run.start;
  lock.Unlock();

  ProfileBuilder b({{"samples", "count"}, {"cpu", "nanoseconds"}}, {"cpu", "nanoseconds"},
                   kPeriodNanos);
  b.SetTime(start);
  b.SetDuration(std::chrono::duration_cast<nanoseconds>(elapsed));
  for (const auto& [stack, n] : counts) b.AddSample(stack, {n, n * kPeriodNanos});
  if (lost > 0) {
    const auto n = static_cast<int64_t>(lost);
    b.AddNamedSample("(samples lost: no free slot)", {n, n * kPeriodNanos});
  }
  return b.Write(out);
}

}  // namespace om::prof
