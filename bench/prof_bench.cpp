// The cost of the profiler's hooks on the allocation and lock paths. Built twice: prof_bench links
// the operator new/delete replacements and takes locks through the profiler's measured helpers;
// prof_bench_plain has neither. With profiling off the two should be level. The "profiling on"
// cases (prof_bench only) show what heap sampling and mutex profiling cost while they run.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>

#if OM_PROF_BENCH_HOOKS
#include "agents/prof/heap.h"
#include "agents/prof/waits.h"
#include "core/chan/wait_hooks.h"
#endif

namespace {

void Lock(std::mutex& mu) {
#if OM_PROF_BENCH_HOOKS
  om::prof::LockMeasured(mu);
#else
  mu.lock();
#endif
}

void BM_NewDelete(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    char* p = new char[n];
    benchmark::DoNotOptimize(p);
    delete[] p;
  }
}
BENCHMARK(BM_NewDelete)->Arg(64)->Arg(4096);

void BM_MakeSharedString(benchmark::State& state) {
  for (auto _ : state) {
    auto s = std::make_shared<std::string>(100, 'x');
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_MakeSharedString);

std::mutex g_mu;
int64_t g_counter = 0;

void BM_LockUnlock(benchmark::State& state) {
  for (auto _ : state) {
    Lock(g_mu);
    ++g_counter;
    g_mu.unlock();
  }
}
BENCHMARK(BM_LockUnlock);
BENCHMARK(BM_LockUnlock)->Threads(2)->UseRealTime();

#if OM_PROF_BENCH_HOOKS
void BM_NewDeleteHeapSampling(benchmark::State& state) {
  if (state.thread_index() == 0) om::prof::SetHeapSampleRate(om::prof::kHeapProfileRate);
  const auto n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    char* p = new char[n];
    benchmark::DoNotOptimize(p);
    delete[] p;
  }
  if (state.thread_index() == 0) om::prof::SetHeapSampleRate(0);
}
BENCHMARK(BM_NewDeleteHeapSampling)->Arg(64)->Arg(4096);

void BM_LockUnlockMutexProfiling(benchmark::State& state) {
  if (state.thread_index() == 0) om::prof::SetMutexProfileFraction(om::prof::kMutexProfileFraction);
  for (auto _ : state) {
    Lock(g_mu);
    ++g_counter;
    g_mu.unlock();
  }
  if (state.thread_index() == 0) om::prof::SetMutexProfileFraction(0);
}
BENCHMARK(BM_LockUnlockMutexProfiling);
BENCHMARK(BM_LockUnlockMutexProfiling)->Threads(2)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
