// Each profile type captured in this process, read back with protoc and go tool pprof: it decodes,
// opens, and shows what happened.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/prof/cpu.h"
#include "agents/prof/heap.h"
#include "agents/prof/profile.h"
#include "agents/prof/testing/profile_tools.h"
#include "agents/prof/threads.h"
#include "agents/prof/waits.h"
#include "core/chan/queue.h"
#include "core/chan/wait_hooks.h"

#if defined(__SANITIZE_THREAD__)
#define OM_PROF_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OM_PROF_UNDER_TSAN 1
#endif
#endif

namespace om::prof {
namespace {

using namespace std::chrono_literals;
using testing::TopLine;

// Decodes the profile with protoc, opens it with pprof with `options` and returns the report's
// lines; a test fails when either tool fails.
std::vector<TopLine> ReadBack(const std::string& gz, const std::string& options,
                              std::string* report = nullptr) {
  const testing::ToolRun decoded = testing::Protoc(gz);
  EXPECT_EQ(decoded.status, 0) << decoded.output;
  EXPECT_NE(decoded.output.find("sample_type {"), std::string::npos) << decoded.output;
  const testing::ToolRun opened = testing::Pprof(gz, options);
  EXPECT_EQ(opened.status, 0) << opened.output;
  if (report) *report = opened.output;
  return testing::TopLines(opened.output);
}

const TopLine* Find(const std::vector<TopLine>& lines, const std::string& name) {
  for (const TopLine& l : lines) {
    if (l.name.find(name) != std::string::npos) return &l;
  }
  return nullptr;
}

#define SKIP_WITHOUT_TOOLS()                                        \
  do {                                                              \
    if (auto missing = testing::MissingTools(); !missing.empty()) { \
      GTEST_SKIP() << missing;                                      \
    }                                                               \
  } while (0)

// Burns CPU in its own frame, checking the flag only now and then.
[[gnu::noinline]] void SpinForCpuTest(const std::atomic<bool>& stop) {
  volatile uint64_t x = 1;
  for (;;) {
    for (int i = 0; i < 1000000; ++i) x = x * 31 + 7;
    if (stop.load(std::memory_order_relaxed)) return;
  }
}

TEST(CpuProfileTest, BusyThreadsFunctionIsOnTop) {
#ifdef OM_PROF_UNDER_TSAN
  GTEST_SKIP() << "TSan delays SIGPROF to the next intercepted call, so the samples miss the "
                  "busy loop";
#endif
  SKIP_WITHOUT_TOOLS();
  ASSERT_FALSE(StartCPUProfile());
  std::atomic<bool> stop{false};
  std::thread busy([&] { SpinForCpuTest(stop); });
  std::this_thread::sleep_for(700ms);
  CollectCPUSamples();  // what the task does while an interval runs
  std::this_thread::sleep_for(700ms);
  stop = true;
  busy.join();
  std::string gz;
  ASSERT_FALSE(StopCPUProfile(&gz));
  EXPECT_FALSE(CPUProfileRunning());

  std::string report;
  const auto lines = ReadBack(gz, "-top", &report);
  EXPECT_NE(report.find("Type: cpu"), std::string::npos) << report;
  ASSERT_FALSE(lines.empty()) << report;
  EXPECT_NE(lines[0].name.find("SpinForCpuTest"), std::string::npos) << report;
}

struct Block {
  char bytes[4096];
};

[[gnu::noinline]] void KeepForHeapTest(std::vector<Block*>& kept, int n) {
  for (int i = 0; i < n; ++i) kept.push_back(new Block);
}

[[gnu::noinline]] void DropForHeapTest(int n) {
  for (int i = 0; i < n; ++i) {
    Block* b = new Block;
    b->bytes[0] = static_cast<char>(i);
    // The optimiser may drop a new/delete pair whose memory never escapes; this keeps it.
    asm volatile("" : : "r"(b) : "memory");
    delete b;
  }
}

double Megabytes(const TopLine* l) { return l ? std::strtod(l->cum.c_str(), nullptr) : 0; }

TEST(HeapProfileTest, EstimatesLiveAndAllocatedBytesByStack) {
  SKIP_WITHOUT_TOOLS();
#if defined(__clang__) && defined(OM_PROF_UNDER_TSAN)
  GTEST_SKIP() << "Clang's TSan runtime keeps its own operator new; the hooks are left out";
#endif
  ASSERT_TRUE(AllocationHooksLinked());
  const int64_t previous = SetHeapSampleRate(kHeapProfileRate);
  std::vector<Block*> kept;
  kept.reserve(2048);
  KeepForHeapTest(kept, 2048);  // 8 MiB live
  DropForHeapTest(2048);        // 8 MiB allocated and freed
  std::string gz;
  ASSERT_FALSE(WriteHeapProfile(&gz));
  SetHeapSampleRate(previous);
  for (Block* b : kept) delete b;

  std::string report;
  auto in_use = ReadBack(gz, "-top -cum -unit=MB -sample_index=inuse_space", &report);
  EXPECT_NEAR(Megabytes(Find(in_use, "KeepForHeapTest")), 8.39, 2.1) << report;
  EXPECT_EQ(Find(in_use, "DropForHeapTest"), nullptr) << report;
  auto allocated = ReadBack(gz, "-top -cum -unit=MB -sample_index=alloc_space", &report);
  EXPECT_NEAR(Megabytes(Find(allocated, "KeepForHeapTest")), 8.39, 2.1) << report;
  EXPECT_NEAR(Megabytes(Find(allocated, "DropForHeapTest")), 8.39, 2.1) << report;
}

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;
  bool open = false;
};

[[gnu::noinline]] void WaitForBlockTest(Gate& g) {
  std::unique_lock<std::mutex> lock(g.mu);
  g.waiting = true;
  g.cv.notify_all();
  WaitMeasured(g.cv, lock, [&] { return g.open; });
}

TEST(BlockProfileTest, WaitIsRecordedWithItsStackAndLength) {
  SKIP_WITHOUT_TOOLS();
  SetBlockProfileRate(kBlockProfileRate);
  Gate gate;
  std::thread waiter([&] { WaitForBlockTest(gate); });
  {
    std::unique_lock<std::mutex> lock(gate.mu);
    // Back with the lock after `waiting`: the waiter gave it up in its wait.
    gate.cv.wait(lock, [&] { return gate.waiting; });
  }
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard<std::mutex> lock(gate.mu);
    gate.open = true;
  }
  gate.cv.notify_all();
  waiter.join();
  // A wait that need not happen is not recorded.
  WaitForBlockTest(gate);
  std::string gz;
  ASSERT_FALSE(WriteBlockProfile(&gz));
  SetBlockProfileRate(0);
  EXPECT_FALSE(BlockProfiling());

  std::string report;
  const auto lines = ReadBack(gz, "-top -cum -unit=ms -sample_index=delay", &report);
  const TopLine* wait = Find(lines, "WaitForBlockTest");
  ASSERT_NE(wait, nullptr) << report;
  // It was waiting before the 100 ms sleep began.
  EXPECT_GE(std::strtod(wait->cum.c_str(), nullptr), 100.0) << report;
  const auto counts = ReadBack(gz, "-top -cum -sample_index=contentions", &report);
  ASSERT_NE(Find(counts, "WaitForBlockTest"), nullptr) << report;
  EXPECT_EQ(Find(counts, "WaitForBlockTest")->cum, "1") << report;
}

[[gnu::noinline]] void ReceiveForBlockTest(chan::Queue<int>& q) { q.Recv(); }

// The project's queues report their waits: a task parked in Recv shows up with its stack.
TEST(BlockProfileTest, QueueReceiveWaitIsRecorded) {
  SKIP_WITHOUT_TOOLS();
  SetBlockProfileRate(kBlockProfileRate);
  chan::Queue<int> q(1);
  std::thread receiver([&] { ReceiveForBlockTest(q); });
  std::this_thread::sleep_for(100ms);
  q.Send(1);
  receiver.join();
  std::string gz;
  ASSERT_FALSE(WriteBlockProfile(&gz));
  SetBlockProfileRate(0);

  std::string report;
  const auto counts = ReadBack(gz, "-top -cum -sample_index=contentions", &report);
  ASSERT_NE(Find(counts, "ReceiveForBlockTest"), nullptr) << report;
  EXPECT_EQ(Find(counts, "ReceiveForBlockTest")->cum, "1") << report;
}

// Takes the lock while the caller holds it, `rounds` times.
[[gnu::noinline]] void ContendForMutexTest(std::mutex& mu, std::atomic<int>& trying) {
  trying.fetch_add(1);
  LockMeasured(mu);
  mu.unlock();
}

TEST(MutexProfileTest, OneInTenContentionsIsRecordedAndCountsForTen) {
  SKIP_WITHOUT_TOOLS();
  EXPECT_EQ(SetMutexProfileFraction(kMutexProfileFraction), 0);
  std::mutex mu;
  std::atomic<int> trying{0};
  for (int round = 1; round <= 300; ++round) {
    mu.lock();
    std::thread contender([&] { ContendForMutexTest(mu, trying); });
    while (trying.load() < round) std::this_thread::yield();
    std::this_thread::sleep_for(200us);
    mu.unlock();
    contender.join();
  }
  // An uncontended lock is no event.
  LockMeasured(mu);
  mu.unlock();
  std::string gz;
  ASSERT_FALSE(WriteMutexProfile(&gz));
  EXPECT_EQ(SetMutexProfileFraction(0), kMutexProfileFraction);

  std::string report;
  const auto lines = ReadBack(gz, "-top -cum -sample_index=contentions", &report);
  const TopLine* contended = Find(lines, "ContendForMutexTest");
  ASSERT_NE(contended, nullptr) << report;
  const long estimate = std::strtol(contended->cum.c_str(), nullptr, 10);
  EXPECT_GT(estimate, 0) << report;
  EXPECT_LE(estimate, 3000) << report;
  EXPECT_EQ(estimate % 10, 0) << report;
}

// Parks on a condition variable, as the project's queues do.
[[gnu::noinline]] void ParkForThreadTest(Gate& g) {
  std::unique_lock<std::mutex> lock(g.mu);
  g.waiting = true;
  g.cv.notify_all();
  g.cv.wait(lock, [&] { return g.open; });
}

[[gnu::noinline]] std::thread SpawnForThreadCreateTest(Gate& g) {
  return std::thread(ParkForThreadTest, std::ref(g));
}

TEST(ThreadProfilesTest, EveryThreadsStackAndTheStacksThatCreatedThem) {
  SKIP_WITHOUT_TOOLS();
  ASSERT_TRUE(ThreadCreationHooked());
  Gate gate;
  std::thread parked = SpawnForThreadCreateTest(gate);
  pthread_setname_np(parked.native_handle(), "prof-parked");
  {
    std::unique_lock<std::mutex> lock(gate.mu);
    gate.cv.wait(lock, [&] { return gate.waiting; });
  }
  std::string threads_gz, creations_gz;
  ASSERT_FALSE(WriteProfile("thread", &threads_gz));
  ASSERT_FALSE(WriteProfile("threadcreate", &creations_gz));
  {
    std::lock_guard<std::mutex> lock(gate.mu);
    gate.open = true;
  }
  gate.cv.notify_all();
  parked.join();

  std::string report;
  auto lines = ReadBack(threads_gz, "-top -cum", &report);
  const TopLine* park = Find(lines, "ParkForThreadTest");
  ASSERT_NE(park, nullptr) << report;
  EXPECT_EQ(park->cum, "1") << report;
  // The test's own thread is in it too, taken while it wrote the profile.
  EXPECT_NE(Find(lines, "WriteThreadProfile"), nullptr) << report;
  const testing::ToolRun tags = testing::Pprof(threads_gz, "-tags");
  EXPECT_NE(tags.output.find("prof-parked"), std::string::npos) << tags.output;

  lines = ReadBack(creations_gz, "-top -cum", &report);
  const TopLine* spawn = Find(lines, "SpawnForThreadCreateTest");
  ASSERT_NE(spawn, nullptr) << report;
  EXPECT_EQ(spawn->cum, "1") << report;
}

}  // namespace
}  // namespace om::prof
