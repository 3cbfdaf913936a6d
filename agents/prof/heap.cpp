#include "agents/prof/heap.h"

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agents/prof/builder.h"
#include "agents/prof/stack.h"
#include "core/sync/mutex.h"

namespace om::prof {
namespace {

// Set while this thread runs the sampler or reads its tables: the allocations it makes there are
// the sampler's own and are neither sampled nor looked up (that would lock the tables twice).
thread_local int t_inside = 0;
thread_local int64_t t_until_sample = 0;
thread_local uint64_t t_generation = 0;
thread_local uint64_t t_random = 0;

std::atomic<int64_t> g_rate{0};
// Bumped whenever the rate changes, so that every thread draws a fresh gap.
std::atomic<uint64_t> g_generation{1};

struct Bucket {
  size_t size = 0;
  int64_t allocs = 0;
  int64_t frees = 0;
};

struct Key {
  size_t size;
  std::vector<uintptr_t> stack;
  bool operator<(const Key& o) const { return size != o.size ? size < o.size : stack < o.stack; }
};

struct Tables {
  Mutex mu;
  std::map<Key, Bucket> buckets GUARDED_BY(mu);
  std::unordered_map<uintptr_t, Bucket*> live GUARDED_BY(mu);  // recorded blocks not yet released
};

Tables& T() {
  static Tables* t = new Tables();  // never destroyed: allocations go on until the very end
  return *t;
}

// Counts of recorded live blocks by a hash of their address. A release whose count is zero was
// certainly not recorded and needs no lock.
constexpr int kFilterBits = 16;
std::atomic<uint32_t> g_filter[1u << kFilterBits];

std::atomic<uint32_t>& FilterOf(uintptr_t p) {
  return g_filter[((p >> 4) * 0x9E3779B97F4A7C15ull) >> (64 - kFilterBits)];
}

class Inside {
 public:
  Inside() { ++t_inside; }
  ~Inside() { --t_inside; }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
};

// xorshift64*, seeded per thread.
uint64_t NextRandom() {
  if (t_random == 0) {
    t_random = reinterpret_cast<uintptr_t>(&t_random) ^
               static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               0x2545F4914F6CDD1Dull;
    if (t_random == 0) t_random = 1;
  }
  t_random ^= t_random >> 12;
  t_random ^= t_random << 25;
  t_random ^= t_random >> 27;
  return t_random * 0x2545F4914F6CDD1Dull;
}

// Bytes until the next sample: exponentially distributed with mean `rate`.
int64_t NextGap(int64_t rate) {
  const double u = static_cast<double>((NextRandom() >> 11) + 1) * 0x1.0p-53;  // (0, 1]
  return static_cast<int64_t>(-std::log(u) * static_cast<double>(rate)) + 1;
}

void ForgetAllLocked(Tables& t) REQUIRES(t.mu) {
  t.buckets.clear();
  t.live.clear();
  for (auto& f : g_filter) f.store(0, std::memory_order_relaxed);
}

}  // namespace

int64_t SetHeapSampleRate(int64_t bytes) {
  if (bytes < 0) bytes = 0;
  Tables& t = T();
  Inside inside;
  MutexLock lock(&t.mu);
  const int64_t previous = g_rate.exchange(bytes);
  g_generation.fetch_add(1);
  internal::heap_sampling.store(bytes > 0);
  if (bytes == 0) ForgetAllLocked(t);
  return previous;
}

int64_t HeapSampleRate() { return g_rate.load(); }

bool AllocationHooksLinked() { return internal::alloc_hooks_linked.load(); }

namespace internal {

void OnAllocation(void* p, std::size_t size) {
  if (t_inside || p == nullptr) return;
  const int64_t rate = g_rate.load(std::memory_order_relaxed);
  if (rate <= 0) return;
  const uint64_t generation = g_generation.load(std::memory_order_relaxed);
  if (t_generation != generation) {
    t_generation = generation;
    t_until_sample = NextGap(rate);
  }
  t_until_sample -= static_cast<int64_t>(size);
  if (t_until_sample > 0) return;
  t_until_sample = NextGap(rate);

  Inside inside;
  uintptr_t stack[kMaxFrames];
  // Leave out this function and the allocation function that called it.
  const int depth = CaptureStack(stack, kMaxFrames, 2);
  Tables& t = T();
  MutexLock lock(&t.mu);
  if (g_rate.load(std::memory_order_relaxed) <= 0) return;  // switched off meanwhile
  Bucket& b = t.buckets[Key{size, std::vector<uintptr_t>(stack, stack + depth)}];
  b.size = size;
  ++b.allocs;
  const auto addr = reinterpret_cast<uintptr_t>(p);
  auto [it, added] = t.live.try_emplace(addr, &b);
  if (added) {
    FilterOf(addr).fetch_add(1, std::memory_order_relaxed);
  } else {
    // The address was recorded before and its release went unseen: count that block as freed.
    ++it->second->frees;
    it->second = &b;
  }
}

void OnRelease(void* p) {
  if (t_inside || p == nullptr) return;
  const auto addr = reinterpret_cast<uintptr_t>(p);
  std::atomic<uint32_t>& filter = FilterOf(addr);
  if (filter.load(std::memory_order_relaxed) == 0) return;
  Inside inside;
  Tables& t = T();
  MutexLock lock(&t.mu);
  auto it = t.live.find(addr);
  if (it == t.live.end()) return;
  ++it->second->frees;
  t.live.erase(it);
  filter.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace internal

Error WriteHeapProfile(std::string* out) {
  std::vector<std::pair<std::vector<uintptr_t>, Bucket>> buckets;
  int64_t rate = 0;
  {
    Tables& t = T();
    Inside inside;
    MutexLock lock(&t.mu);
    rate = g_rate.load();
    buckets.reserve(t.buckets.size());
    for (const auto& [key, b] : t.buckets) buckets.emplace_back(key.stack, b);
  }
  ProfileBuilder builder({{"alloc_objects", "count"},
                          {"alloc_space", "bytes"},
                          {"inuse_objects", "count"},
                          {"inuse_space", "bytes"}},
                         {"space", "bytes"}, rate);
  for (const auto& [stack, b] : buckets) {
    // A block of `size` bytes is sampled with probability 1 - exp(-size/rate); each sample stands
    // for 1/that many blocks.
    const double size = static_cast<double>(b.size == 0 ? 1 : b.size);
    const double scale = rate > 0 ? 1.0 / (1.0 - std::exp(-size / static_cast<double>(rate))) : 1.0;
    auto est = [&](double v) { return static_cast<int64_t>(std::llround(v * scale)); };
    const int64_t in_use = b.allocs - b.frees;
    builder.AddSample(
        stack,
        {est(static_cast<double>(b.allocs)), est(static_cast<double>(b.allocs) * size),
         est(static_cast<double>(in_use)), est(static_cast<double>(in_use) * size)},
        {Label{"bytes", "", static_cast<int64_t>(b.size), ""}});
  }
  return builder.Write(out);
}

}  // namespace om::prof
