// The CPU and thread profiles on Windows, read back in-process (go tool pprof cannot be run from
// the Windows build): the profile is unpacked and each location's address is matched to the
// function that holds it through the exe's unwind tables.
#include "agents/prof/suspend_windows.h"

#include <windows.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/prof/cpu.h"
#include "agents/prof/threads.h"
#include "gtest/gtest.h"

namespace om::prof {
namespace {

using namespace std::chrono_literals;

std::string Gunzip(const std::string& gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// The protocol-buffer wire format, as far as the fields read here need it.
struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  explicit Reader(const std::string& s)
      : p(reinterpret_cast<const uint8_t*>(s.data())), end(p + s.size()) {}
  bool Done() const { return p >= end; }
  uint64_t Varint() {
    uint64_t v = 0;
    for (int shift = 0; p < end && shift < 64; shift += 7) {
      const uint8_t b = *p++;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    return v;
  }
  std::string Bytes() {
    const auto n = static_cast<size_t>(Varint());
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    return s;
  }
  // A repeated varint field, packed or not.
  void Repeated(int wire_type, std::vector<uint64_t>* out) {
    if (wire_type == 0) {
      out->push_back(Varint());
      return;
    }
    const std::string body = Bytes();
    for (Reader r(body); !r.Done();) out->push_back(r.Varint());
  }
  void Skip(int wire_type) {
    if (wire_type == 0)
      Varint();
    else if (wire_type == 2)
      Bytes();
    else if (wire_type == 1)
      p += 8;
    else
      p += 4;
  }
};

struct Sample {
  std::vector<uint64_t> locations;  // location IDs, innermost first
  std::vector<uint64_t> values;
};

struct Profile {
  std::vector<Sample> samples;
  std::map<uint64_t, uint64_t> address;  // location ID -> address
};

Profile Parse(const std::string& gz) {
  Profile prof;
  const std::string raw = Gunzip(gz);
  for (Reader r(raw); !r.Done();) {
    const uint64_t key = r.Varint();
    const int field = static_cast<int>(key >> 3), wt = static_cast<int>(key & 7);
    if (field == 2 && wt == 2) {
      Sample s;
      const std::string body = r.Bytes();
      for (Reader sr(body); !sr.Done();) {
        const uint64_t k = sr.Varint();
        if ((k >> 3) == 1)
          sr.Repeated(static_cast<int>(k & 7), &s.locations);
        else if ((k >> 3) == 2)
          sr.Repeated(static_cast<int>(k & 7), &s.values);
        else
          sr.Skip(static_cast<int>(k & 7));
      }
      prof.samples.push_back(std::move(s));
    } else if (field == 4 && wt == 2) {
      uint64_t id = 0, address = 0;
      const std::string body = r.Bytes();
      for (Reader lr(body); !lr.Done();) {
        const uint64_t k = lr.Varint();
        if ((k >> 3) == 1)
          id = lr.Varint();
        else if ((k >> 3) == 3)
          address = lr.Varint();
        else
          lr.Skip(static_cast<int>(k & 7));
      }
      prof.address[id] = address;
    } else {
      r.Skip(wt);
    }
  }
  return prof;
}

// The start of the function holding `pc`, from the unwind tables; 0 for code without an entry.
uint64_t FunctionOf(uint64_t pc) {
  DWORD64 base = 0;
  PRUNTIME_FUNCTION fn = ::RtlLookupFunctionEntry(pc, &base, nullptr);
  return fn == nullptr ? 0 : base + fn->BeginAddress;
}

// A location's address lies inside the instruction that was running or calling, less one.
uint64_t FunctionAt(const Profile& prof, uint64_t location) {
  const auto it = prof.address.find(location);
  return it == prof.address.end() || it->second == 0 ? 0 : FunctionOf(it->second - 1);
}

[[gnu::noinline]] void SpinForCpuTest(const std::atomic<bool>& stop) {
  volatile uint64_t x = 1;
  for (;;) {
    for (int i = 0; i < 1000000; ++i) x = x * 31 + 7;
    if (stop.load(std::memory_order_relaxed)) return;
  }
}

// The unwind tables read from the loaded images name the same function entries as the system's
// lookup: in the exe, in a system DLL, between functions and outside every module.
TEST(UnwindTablesTest, AgreeWithTheSystemsLookup) {
  UnwindTables tables;
  tables.Refresh();
  const auto exe = reinterpret_cast<uintptr_t>(&SpinForCpuTest);
  const auto proc = [](const wchar_t* module, const char* name) {
    return reinterpret_cast<uintptr_t>(::GetProcAddress(::GetModuleHandleW(module), name));
  };
  const uintptr_t ntdll = proc(L"ntdll.dll", "RtlVirtualUnwind");
  const uintptr_t kernelbase = proc(L"kernelbase.dll", "CreateFileW");
  ASSERT_NE(ntdll, 0u);
  ASSERT_NE(kernelbase, 0u);
  int found = 0;
  for (uintptr_t pc : {exe, exe + 5, ntdll, ntdll + 3, kernelbase + 3, uintptr_t{0x10}, exe - 1}) {
    SCOPED_TRACE(pc);
    DWORD64 want_base = 0;
    PRUNTIME_FUNCTION want = ::RtlLookupFunctionEntry(pc, &want_base, nullptr);
    uintptr_t base = 0;
    const RUNTIME_FUNCTION* got = tables.Lookup(pc, &base);
    ASSERT_EQ(got == nullptr, want == nullptr);
    if (got == nullptr) continue;
    ++found;
    EXPECT_EQ(base, want_base);
    EXPECT_EQ(got->BeginAddress, want->BeginAddress);
    EXPECT_EQ(got->EndAddress, want->EndAddress);
  }
  // The exe's two, and a system DLL's.
  EXPECT_GE(found, 3);
}

TEST(WindowsCpuProfileTest, BusyThreadsFunctionIsOnTop) {
  ASSERT_FALSE(StartCPUProfile());
  EXPECT_TRUE(CPUProfileRunning());
  EXPECT_TRUE(StartCPUProfile().Is(ErrCPUProfileRunning()));
  std::atomic<bool> stop{false};
  std::atomic<HANDLE> busy_handle{nullptr};
  std::thread busy([&] {
    HANDLE self = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self,
                      THREAD_QUERY_INFORMATION, FALSE, 0);
    busy_handle = self;
    SpinForCpuTest(stop);
  });
  // 1.5 s of the busy thread's processor time rather than of the clock, so that a loaded machine
  // (the thread then runs less often) still gives it as many sampling periods; at most 30 s.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(100ms);
    FILETIME created, ended, kernel, user;
    HANDLE h = busy_handle.load();
    if (h != nullptr && ::GetThreadTimes(h, &created, &ended, &kernel, &user)) {
      const auto ticks = [](FILETIME t) {  // 100 ns units
        return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
      };
      if (ticks(kernel) + ticks(user) >= 15'000'000) break;
    }
  }
  stop = true;
  busy.join();
  if (HANDLE h = busy_handle.load()) ::CloseHandle(h);
  std::string gz;
  ASSERT_FALSE(StopCPUProfile(&gz));
  EXPECT_FALSE(CPUProfileRunning());

  const Profile prof = Parse(gz);
  const uint64_t spin = FunctionOf(reinterpret_cast<uint64_t>(&SpinForCpuTest));
  ASSERT_NE(spin, 0u);
  int64_t total = 0, in_spin = 0;
  for (const Sample& s : prof.samples) {
    ASSERT_EQ(s.values.size(), 2u);
    EXPECT_EQ(static_cast<int64_t>(s.values[1]), static_cast<int64_t>(s.values[0]) * 10'000'000);
    total += static_cast<int64_t>(s.values[0]);
    if (!s.locations.empty() && FunctionAt(prof, s.locations[0]) == spin) {
      in_spin += static_cast<int64_t>(s.values[0]);
    }
  }
  // About 150 periods in which the busy thread ran; most caught in the loop.
  EXPECT_GE(total, 20);
  EXPECT_GE(in_spin * 2, total) << in_spin << " of " << total;
}

TEST(WindowsCpuProfileTest, StopWithoutStartWritesNothing) {
  std::string out = "kept";
  EXPECT_FALSE(StopCPUProfile(&out));
  EXPECT_EQ(out, "kept");
}

std::mutex g_mu;
std::condition_variable g_cv;
bool g_release = false;
std::atomic<bool> g_parked{false};

[[gnu::noinline]] void ParkForThreadTest() {
  std::unique_lock<std::mutex> lock(g_mu);
  g_parked = true;
  g_cv.wait(lock, [] { return g_release; });
}

TEST(WindowsThreadProfileTest, EveryThreadWithItsStack) {
  std::thread parked([] { ParkForThreadTest(); });
  while (!g_parked) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // into its wait
  std::string gz;
  const Error err = WriteThreadProfile(&gz);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_release = true;
  }
  g_cv.notify_all();
  parked.join();
  ASSERT_FALSE(err);

  const Profile prof = Parse(gz);
  const uint64_t park = FunctionOf(reinterpret_cast<uint64_t>(&ParkForThreadTest));
  const uint64_t self = FunctionOf(reinterpret_cast<uint64_t>(&WriteThreadProfile));
  ASSERT_NE(park, 0u);
  bool saw_park = false, saw_self = false;
  for (const Sample& s : prof.samples) {
    EXPECT_EQ(s.values, std::vector<uint64_t>{1});
    for (uint64_t loc : s.locations) {
      const uint64_t fn = FunctionAt(prof, loc);
      saw_park = saw_park || fn == park;
      saw_self = saw_self || fn == self;
    }
  }
  EXPECT_GE(prof.samples.size(), 2u);
  EXPECT_TRUE(saw_park) << "the parked thread's stack, unwound from its context";
  EXPECT_TRUE(saw_self) << "the calling thread's own stack";
}

[[gnu::noinline]] std::thread SpawnForThreadCreateTest() {
  return std::thread([] {});
}

// Every std::thread goes through the pthread_create wrapper, which records where it was made.
TEST(WindowsThreadProfileTest, TheStacksThatCreatedThreads) {
  ASSERT_TRUE(ThreadCreationHooked());
  SpawnForThreadCreateTest().join();
  SpawnForThreadCreateTest().join();
  std::string gz;
  ASSERT_FALSE(WriteThreadCreateProfile(&gz));

  const Profile prof = Parse(gz);
  const uint64_t spawn = FunctionOf(reinterpret_cast<uint64_t>(&SpawnForThreadCreateTest));
  ASSERT_NE(spawn, 0u);
  uint64_t made_there = 0;
  for (const Sample& s : prof.samples) {
    for (uint64_t loc : s.locations) {
      if (FunctionAt(prof, loc) == spawn) {
        made_there += s.values.at(0);
        break;
      }
    }
  }
  EXPECT_EQ(made_there, 2u);
}

}  // namespace
}  // namespace om::prof
