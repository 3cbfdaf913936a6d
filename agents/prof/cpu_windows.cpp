// CPU sampling on Windows, where there is no profiling timer signal: a sampling thread wakes
// kCPUSamplesPerSecond times a second, and for every other thread of the process that used
// processor time since its last look (GetThreadTimes), suspends it, unwinds its stack from its
// context and resumes it. A thread is charged the processor time it used, in whole sampling
// periods (the remainder is kept for the next look), so the counts mean what they mean on Linux
// even though the system counts thread time in coarser steps than the period.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <system_error>
#include <thread>

#include "agents/prof/cpu_sampler.h"
#include "agents/prof/stack.h"
#include "agents/prof/suspend_windows.h"
#include "core/sync/mutex.h"
#include "core/textfmt/format.h"

namespace om::prof {
namespace {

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

// The sampling thread and what it has charged since the last drain. The thread itself is started
// and joined by the profile run's calls, which come one at a time.
struct Sampler {
  std::thread thread;

  Mutex mu;
  std::condition_variable wake;
  bool stop GUARDED_BY(mu) = false;
  CPUSamples samples GUARDED_BY(mu);
};

Sampler& TheSampler() {
  static Sampler* sampler = new Sampler();
  return *sampler;
}

// One round: every other thread that ran since the last round is read and charged.
void SampleRound(Sampler& sampler, std::map<DWORD, Watched>& watched, UnwindTables& tables) {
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
    const int64_t periods = w.uncharged_nanos / kCPUPeriodNanos;
    if (periods == 0) continue;
    w.uncharged_nanos -= periods * kCPUPeriodNanos;
    uintptr_t pc[kMaxFrames];
    const int depth = StackOfSuspendedThread(w.handle, tables, pc, kMaxFrames);
    MutexLock lock(&sampler.mu);
    // A stack that could not be read (-1) is charged as an empty one.
    sampler.samples.Add(std::span<const uintptr_t>(pc, depth > 0 ? static_cast<size_t>(depth) : 0),
                        periods);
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

void SamplerLoop(Sampler& sampler) {
  std::map<DWORD, Watched> watched;
  UnwindTables tables;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    SampleRound(sampler, watched, tables);
    next += std::chrono::nanoseconds(kCPUPeriodNanos);
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // a late round does not make the next ones come in a burst
    MutexLock lock(&sampler.mu);
    if (lock.WaitUntil(sampler.wake, next, [&]() REQUIRES(sampler.mu) { return sampler.stop; })) {
      break;
    }
  }
  for (auto& [id, w] : watched) {
    if (w.handle != nullptr) ::CloseHandle(w.handle);
  }
}

}  // namespace

Error StartSampler() {
  Sampler& sampler = TheSampler();
  {
    MutexLock lock(&sampler.mu);
    sampler.samples = CPUSamples();
    sampler.stop = false;
  }
  try {
    sampler.thread = std::thread([&sampler] { SamplerLoop(sampler); });
  } catch (const std::system_error& e) {
    return fmt::Errorf("cpu sampler: %s", e.what());
  }
  return {};
}

// The sampler charges as it goes: there are no slots to empty, only its counts to hand over.
void DrainSamples(CPUSamples& into) {
  Sampler& sampler = TheSampler();
  MutexLock lock(&sampler.mu);
  into.TakeFrom(sampler.samples);
}

void StopSampler(CPUSamples& into) {
  Sampler& sampler = TheSampler();
  {
    MutexLock lock(&sampler.mu);
    sampler.stop = true;
  }
  sampler.wake.notify_all();
  sampler.thread.join();
  DrainSamples(into);
}

}  // namespace om::prof
