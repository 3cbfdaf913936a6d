// CPU sampling on Windows, where there is no profiling timer signal: a sampling thread wakes
// kCPUSamplesPerSecond times a second, and for every other thread of the process that used
// processor time since its last look (GetThreadTimes), suspends it, unwinds its stack from its
// context and resumes it. A thread is charged the processor time it used, in whole sampling
// periods (the remainder is kept for the next look), so the counts mean what they mean on Linux
// even though the system counts thread time in coarser steps than the period.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "agents/prof/builder.h"
#include "agents/prof/cpu.h"
#include "agents/prof/stack.h"
#include "agents/prof/suspend_windows.h"

namespace om::prof {
namespace {

using std::chrono::nanoseconds;

constexpr int64_t kPeriodNanos = 1'000'000'000 / kCPUSamplesPerSecond;

// A thread the sampler has looked at: its handle and the processor time not yet charged.
struct Watched {
  HANDLE handle = nullptr;
  int64_t last_cpu_nanos = 0;
  int64_t uncharged_nanos = 0;
  bool seen = false;  // listed in the current round
};

int64_t CpuNanos(HANDLE thread) {
  FILETIME created, exited, kernel, user;
  if (!::GetThreadTimes(thread, &created, &exited, &kernel, &user)) return -1;
  const auto ticks = [](const FILETIME& t) {
    return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  };
  return (ticks(kernel) + ticks(user)) * 100;  // 100 ns units
}

// What the profile task holds between start and stop. `control` orders start and stop (stop joins
// the sampler under it); `mu` guards the counts, which the sampler adds to while it runs.
struct Run {
  std::mutex control;
  bool running = false;
  std::chrono::system_clock::time_point start;
  std::chrono::steady_clock::time_point start_steady;
  std::thread sampler;

  std::mutex mu;
  std::condition_variable wake;
  bool stop = false;
  std::map<std::vector<uintptr_t>, int64_t> counts;
  int64_t unreadable = 0;  // samples whose thread could not be suspended or read
};

Run& TheRun() {
  static Run* run = new Run();
  return *run;
}

// One round: every other thread that ran since the last round is read and charged.
void SampleRound(Run& run, std::map<DWORD, Watched>& watched, UnwindTables& tables) {
  tables.Refresh();
  for (auto& [id, w] : watched) w.seen = false;
  for (DWORD id : OtherThreadsOfThisProcess()) {
    auto [it, added] = watched.try_emplace(id);
    Watched& w = it->second;
    w.seen = true;
    if (added) {
      w.handle = ::OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION,
                              FALSE, id);
      // The time a thread used before sampling started (or before it was first seen, for a
      // thread that started since) is not charged.
      if (w.handle != nullptr) w.last_cpu_nanos = CpuNanos(w.handle);
      continue;
    }
    if (w.handle == nullptr) continue;
    const int64_t now = CpuNanos(w.handle);
    if (now < 0 || now <= w.last_cpu_nanos) continue;
    w.uncharged_nanos += now - w.last_cpu_nanos;
    w.last_cpu_nanos = now;
    const int64_t periods = w.uncharged_nanos / kPeriodNanos;
    if (periods == 0) continue;
    w.uncharged_nanos -= periods * kPeriodNanos;
    uintptr_t pc[kMaxFrames];
    const int depth = StackOfSuspendedThread(w.handle, tables, pc, kMaxFrames);
    std::lock_guard<std::mutex> lock(run.mu);
    if (depth > 0) {
      run.counts[std::vector<uintptr_t>(pc, pc + depth)] += periods;
    } else {
      run.unreadable += periods;
    }
  }
  // Threads that have ended: their IDs may be reused by new threads.
  for (auto it = watched.begin(); it != watched.end();) {
    if (it->second.seen) {
      ++it;
      continue;
    }
    if (it->second.handle != nullptr) ::CloseHandle(it->second.handle);
    it = watched.erase(it);
  }
}

void SamplerLoop(Run& run) {
  std::map<DWORD, Watched> watched;
  UnwindTables tables;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    SampleRound(run, watched, tables);
    next += nanoseconds(kPeriodNanos);
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // a late round does not make the next ones come in a burst
    std::unique_lock<std::mutex> lock(run.mu);
    if (run.wake.wait_until(lock, next, [&] { return run.stop; })) break;
  }
  for (auto& [id, w] : watched) {
    if (w.handle != nullptr) ::CloseHandle(w.handle);
  }
}

}  // namespace

const Error& ErrCPUProfileRunning() {
  static const Error err = Error::Sentinel("cpu profiling already in use");
  return err;
}

Error StartCPUProfile() {
  Run& run = TheRun();
  std::lock_guard<std::mutex> control(run.control);
  if (run.running) return ErrCPUProfileRunning();
  {
    std::lock_guard<std::mutex> lock(run.mu);
    run.counts.clear();
    run.unreadable = 0;
    run.stop = false;
  }
  run.start = std::chrono::system_clock::now();
  run.start_steady = std::chrono::steady_clock::now();
  run.sampler = std::thread([&run] { SamplerLoop(run); });
  run.running = true;
  return {};
}

bool CPUProfileRunning() {
  Run& run = TheRun();
  std::lock_guard<std::mutex> control(run.control);
  return run.running;
}

// The sampler adds to the counts as it goes: there are no slots to empty.
void CollectCPUSamples() {}

Error StopCPUProfile(std::string* out) {
  Run& run = TheRun();
  std::unique_lock<std::mutex> control(run.control);
  if (!run.running) return {};
  {
    std::lock_guard<std::mutex> lock(run.mu);
    run.stop = true;
  }
  run.wake.notify_all();
  run.sampler.join();
  run.running = false;
  std::map<std::vector<uintptr_t>, int64_t> counts;
  int64_t unreadable = 0;
  {
    std::lock_guard<std::mutex> lock(run.mu);
    counts.swap(run.counts);
    unreadable = run.unreadable;
  }
  const auto elapsed = std::chrono::steady_clock::now() - run.start_steady;
  const auto start = run.start;
  control.unlock();

  ProfileBuilder b({{"samples", "count"}, {"cpu", "nanoseconds"}}, {"cpu", "nanoseconds"},
                   kPeriodNanos);
  b.SetTime(start);
  b.SetDuration(std::chrono::duration_cast<nanoseconds>(elapsed));
  for (const auto& [stack, n] : counts) b.AddSample(stack, {n, n * kPeriodNanos});
  if (unreadable > 0) {
    b.AddNamedSample("(thread could not be read)", {unreadable, unreadable * kPeriodNanos});
  }
  return b.Write(out);
}

}  // namespace om::prof
