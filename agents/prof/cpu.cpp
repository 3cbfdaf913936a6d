// The CPU profile's run over the platform's sampler (cpu_sampler.h): one run at a time, its
// counts kept under the run's lock, the profile written from them when the run stops.
#include "agents/prof/cpu.h"

#include <chrono>
#include <string>
#include <utility>

#include "agents/prof/builder.h"
#include "agents/prof/cpu_sampler.h"
#include "core/sync/mutex.h"

namespace om::prof {
namespace {

struct Run {
  // Held across the sampler calls too, so StartSampler, DrainSamples and StopSampler come one at a
  // time.
  Mutex mu;
  bool running GUARDED_BY(mu) = false;
  std::chrono::system_clock::time_point start GUARDED_BY(mu);
  // Measures the duration, since the wall clock in `start` can be set forward or back during a
  // run.
  std::chrono::steady_clock::time_point start_steady GUARDED_BY(mu);
  CPUSamples samples GUARDED_BY(mu);
};

Run& TheRun() {
  static Run* run = new Run();
  return *run;
}

}  // namespace

void CPUSamples::Add(std::span<const uintptr_t> stack, int64_t periods) {
  if (stack.empty()) {
    unreadable += periods;
  } else {
    by_stack[std::vector<uintptr_t>(stack.begin(), stack.end())] += periods;
  }
}

void CPUSamples::TakeFrom(CPUSamples& other) {
  if (by_stack.empty()) {
    // An empty target takes the whole map by swapping, which copies no stacks; `other` is left
    // with the empty one.
    by_stack.swap(other.by_stack);
  } else {
    for (const auto& [stack, n] : other.by_stack) by_stack[stack] += n;
  }
  other.by_stack.clear();
  unreadable += std::exchange(other.unreadable, 0);
  lost += std::exchange(other.lost, 0);
}

const Error& ErrCPUProfileRunning() {
  static const Error err = Error::Sentinel("cpu profiling already in use");
  return err;
}

Error StartCPUProfile() {
  Run& run = TheRun();
  MutexLock lock(&run.mu);
  if (run.running) return ErrCPUProfileRunning();
  run.samples = CPUSamples();
  run.start = std::chrono::system_clock::now();
  run.start_steady = std::chrono::steady_clock::now();
  // `running` is set only after the sampler has started, so a failed start leaves the next call
  // free to try again.
  if (Error err = StartSampler()) return err;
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
  // Without a started sampler there may be nothing to drain: the POSIX slots are allocated by the
  // first StartSampler.
  if (run.running) DrainSamples(run.samples);
}

Error StopCPUProfile(std::string* out) {
  Run& run = TheRun();
  MutexLock lock(&run.mu);
  if (!run.running) return {};
  // Must come before the counts are moved out below, because it adds the last undrained samples to
  // them.
  StopSampler(run.samples);
  run.running = false;
  const CPUSamples samples = std::exchange(run.samples, CPUSamples());
  const auto elapsed = std::chrono::steady_clock::now() - run.start_steady;
  const auto start = run.start;
  // From here on only local copies are used, so a new run can start while this profile is being
  // built and written.
  lock.Unlock();

  ProfileBuilder b({{"samples", "count"}, {"cpu", "nanoseconds"}}, {"cpu", "nanoseconds"},
                   kCPUPeriodNanos);
  b.SetTime(start);
  b.SetDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  // A period is 10,000,000 ns, so a stack charged 3 periods gets the values {3, 30000000}.
  for (const auto& [stack, n] : samples.by_stack) b.AddSample(stack, {n, n * kCPUPeriodNanos});
  if (samples.unreadable > 0) {
    const int64_t n = samples.unreadable;
    b.AddNamedSample("(thread could not be read)", {n, n * kCPUPeriodNanos});
  }
  if (samples.lost > 0) {
    const int64_t n = samples.lost;
    b.AddNamedSample("(samples lost: no free slot)", {n, n * kCPUPeriodNanos});
  }
  return b.Write(out);
}

}  // namespace om::prof
