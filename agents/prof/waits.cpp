/*
 * Estimates where tasks spend time waiting. Each wait reported through the hooks is kept or
 * dropped by a random draw, and a kept one is added under its call stack with a weight that makes
 * up for the dropped ones. Block and contention events have a table and a setting each. Setting a
 * positive value installs the recorder; zero or less removes it and empties the table. Writing
 * copies the table first and then builds the profile from the copy.
 */
#include "agents/prof/waits.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "agents/prof/builder.h"
#include "agents/prof/stack.h"
#include "core/chan/wait_hooks.h"
#include "core/sync/mutex.h"

namespace om::prof {
namespace {

// xorshift64*, seeded per thread.
uint64_t NextRandom() {
  // Zero doubles as "not seeded yet": the shifts below would turn a zero state into zero for ever,
  // which is also why a seed of 0 becomes 1.
  thread_local uint64_t state = 0;
  if (state == 0) {
    // The variable's address differs between threads alive at the same time, and the clock between
    // threads that reuse an address.
    state = reinterpret_cast<uintptr_t>(&state) ^
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            0x9E3779B97F4A7C15ull;
    if (state == 0) state = 1;
  }
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1Dull;
}

double Uniform() {  // [0, 1)
  // The shift leaves 53 bits, which a double holds exactly, so the largest result is 1 - 2^-53 and
  // 1 is never returned.
  return static_cast<double>(NextRandom() >> 11) * 0x1.0p-53;
}

// Weighted counts per stack. Each recorded event adds its estimate of the events it stands for.
class Table {
 public:
  void Add(const uintptr_t* stack, int depth, double count, double delay_ns) {
    MutexLock lock(&mu_);
    Totals& t = totals_[std::vector<uintptr_t>(stack, stack + depth)];
    t.count += count;
    t.delay += delay_ns;
  }
  void Clear() {
    MutexLock lock(&mu_);
    totals_.clear();
  }
  Error Write(int64_t period, std::string* out) {
    std::vector<std::pair<std::vector<uintptr_t>, Totals>> copy;
    {
      MutexLock lock(&mu_);
      // Recorders wait for this lock, so only the copy is made under it.
      copy.assign(totals_.begin(), totals_.end());
    }
    ProfileBuilder b({{"contentions", "count"}, {"delay", "nanoseconds"}}, {"contentions", "count"},
                     period);
    for (const auto& [stack, t] : copy) {
      // Rounding waits until here so that fractions add up first: three events of weight 1.25 give
      // 3.75, written as 4.
      b.AddSample(stack, {std::llround(t.count), std::llround(t.delay)});
    }
    return b.Write(out);
  }

 private:
  struct Totals {
    double count = 0;
    double delay = 0;
  };
  Mutex mu_;
  std::map<std::vector<uintptr_t>, Totals> totals_ GUARDED_BY(mu_);
};

Table& BlockTable() {
  static Table* t = new Table();
  return *t;
}
Table& MutexTable() {
  static Table* t = new Table();
  return *t;
}

std::atomic<int64_t> g_block_rate{0};
std::atomic<int> g_mutex_fraction{0};

// Frames left out of a recorded stack: this recorder. The hooks of wait_hooks.h stay in it where
// the compiler kept them as calls of their own.
constexpr int kRecorderFrames = 1;

void RecordBlockEvent(std::chrono::nanoseconds waited) {
  const int64_t rate = g_block_rate.load(std::memory_order_relaxed);
  const double ns = static_cast<double>(waited.count() > 0 ? waited.count() : 0);
  if (rate <= 0) return;
  double count = 1;
  // With a rate of 10, a 4 ns wait is kept when the draw falls below 4, four times in ten. It then
  // counts as 2.5 events and 10 ns of delay. A 25 ns wait skips the draw and counts as one event
  // of 25 ns.
  if (ns < static_cast<double>(rate)) {
    // Sampled with probability ns/rate: a sample stands for rate/ns such events.
    if (Uniform() * static_cast<double>(rate) >= ns) return;
    count = ns > 0 ? static_cast<double>(rate) / ns : 1;
  }
  uintptr_t stack[kMaxFrames];
  const int depth = CaptureStack(stack, kMaxFrames, kRecorderFrames);
  BlockTable().Add(stack, depth, count, count * ns);
}

void RecordContentionEvent(std::chrono::nanoseconds waited) {
  const int fraction = g_mutex_fraction.load(std::memory_order_relaxed);
  if (fraction <= 0) return;
  // With a fraction of 10 a kept event counts as ten, so a 50 ns wait adds 500 ns of delay. A
  // fraction of 1 keeps every event.
  if (NextRandom() % static_cast<uint64_t>(fraction) != 0) return;
  uintptr_t stack[kMaxFrames];
  const int depth = CaptureStack(stack, kMaxFrames, kRecorderFrames);
  const double ns = static_cast<double>(waited.count() > 0 ? waited.count() : 0);
  MutexTable().Add(stack, depth, fraction, fraction * ns);
}

}  // namespace

void SetBlockProfileRate(int64_t rate) {
  if (rate <= 0) {
    g_block_rate.store(0);
    hooks::block_recorder.store(nullptr);
    BlockTable().Clear();
    return;
  }
  // The unwinder is prepared and the rate stored before the hook is set, since the recorder may
  // run as soon as it is and drops events while the rate is 0.
  PrepareUnwinder();
  g_block_rate.store(rate);
  hooks::block_recorder.store(&RecordBlockEvent);
}

int SetMutexProfileFraction(int fraction) {
  if (fraction <= 0) {
    // The exchange reads the old fraction and sets the new one in one step, so concurrent callers
    // each get the value they replaced.
    const int previous = g_mutex_fraction.exchange(0);
    hooks::contention_recorder.store(nullptr);
    MutexTable().Clear();
    return previous;
  }
  PrepareUnwinder();
  const int previous = g_mutex_fraction.exchange(fraction);
  hooks::contention_recorder.store(&RecordContentionEvent);
  return previous;
}

Error WriteBlockProfile(std::string* out) { return BlockTable().Write(g_block_rate.load(), out); }

Error WriteMutexProfile(std::string* out) {
  return MutexTable().Write(g_mutex_fraction.load(), out);
}

}  // namespace om::prof
