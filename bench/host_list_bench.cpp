// Reading the host-list reply, the largest reply of a poll, at 16 and at 500 instance hosts, as
// the listing reads it: the JSON document, then the records. Reports CPU time per read and, from
// a counting allocator, the heap bytes in use at the read's peak (beyond the reply body) and the
// allocations per read. docs/PERFORMANCE.md holds its figures.
//
//   api_host_list_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
//   valgrind --tool=callgrind api_host_list_bench --benchmark_filter=/16 --benchmark_min_time=0.05
// (under valgrind one iteration already takes longer than the minimum time, so each case reads
// the list once).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "api-client/client.h"
#include "api-client/records.h"

namespace {

// Every block carries its size in front, so that a plain delete can count it off.
constexpr std::size_t kHeader = alignof(std::max_align_t);
std::atomic<std::int64_t> g_in_use{0};
std::atomic<std::int64_t> g_peak{0};
std::atomic<std::int64_t> g_allocations{0};

void* Allocate(std::size_t n) {
  void* raw = std::malloc(n + kHeader);
  if (raw == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(raw) = n;
  const std::int64_t now =
      g_in_use.fetch_add(static_cast<std::int64_t>(n)) + static_cast<std::int64_t>(n);
  std::int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  g_allocations.fetch_add(1);
  return static_cast<char*>(raw) + kHeader;
}

void Release(void* p) {
  if (p == nullptr) return;
  char* raw = static_cast<char*>(p) - kHeader;
  g_in_use.fetch_sub(static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(raw)));
  std::free(raw);
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }

namespace {

namespace api = om::api;

// A listing of `n` instance hosts under one cluster host, as the service writes it: every field
// of the host record, null for those never filled, the options the agent registers, and
// Python's separators (", ", ": ").
std::string HostListReply(int n) {
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (int i = 0; i < n; ++i) {
    const std::string name = "demo-cluster-instance-" + std::to_string(i + 1);
    const std::string address = name + ".c1a2b3c4d5e6.eu-west-1.docdb.amazonaws.com";
    nlohmann::ordered_json h;
    h["id"] = 100000 + i;
    h["uuid"] = "arn:aws:rds:eu-west-1:123456789012:db:" + name;
    h["created"] = 1765000000 + i;
    h["updated"] = 1765003600 + i;
    h["deleted"] = 0;
    h["lastSeen"] = 1765007200 + i;
    h["parent"] = 4242;
    h["cluster"] = 4243;
    h["name"] = name;
    h["bindings"] = nullptr;
    h["type"] = "docdb";
    h["description"] = "DocumentDB instance listening on " + address + ":27017";
    h["status"] = 0;
    h["tags"] = nullptr;
    h["os"] = "linux";
    h["arch"] = "x86_64";
    h["discovered"] = 0;
    h["hidden"] = false;
    h["isNameUnique"] = false;
    h["options"] = {{"query-capture", "sniff"}};
    data.push_back(std::move(h));
  }
  std::string out = nlohmann::ordered_json{{"data", std::move(data)}}.dump();
  // nlohmann writes no blanks; the service puts one after every ',' and ':' outside strings.
  std::string spaced;
  spaced.reserve(out.size() + out.size() / 8);
  bool in_string = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    spaced += c;
    if (in_string) {
      if (c == '\\') {
        spaced += out[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == ':') {
      spaced += ' ';
    }
  }
  return spaced;
}

template <class Read>
void ReadLoop(benchmark::State& state, Read read) {
  const std::string body = HostListReply(static_cast<int>(state.range(0)));
  std::int64_t peak_above = 0;
  std::int64_t allocations = 0;
  std::size_t hosts = 0;
  for (auto _ : state) {
    api::HostList list;
    const std::int64_t before = g_in_use.load();
    g_peak.store(before);
    const std::int64_t allocations_before = g_allocations.load();
    if (!read(body, list) || !list.Data) {
      state.SkipWithError("the reply did not read");
      return;
    }
    peak_above = g_peak.load() - before;
    allocations = g_allocations.load() - allocations_before;
    hosts = list.Data->size();
    benchmark::DoNotOptimize(list);
  }
  if (hosts != static_cast<std::size_t>(state.range(0))) state.SkipWithError("wrong host count");
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["peak_heap_bytes"] = static_cast<double>(peak_above);
  state.counters["allocations"] = static_cast<double>(allocations);
}

void BM_HostList_Document(benchmark::State& state) {
  ReadLoop(state, [](const std::string& body, api::HostList& list) {
    return !api::DecodeJSON(body, true, [&list](const nlohmann::json& value) {
      from_json(value, list);
      return om::Error();
    });
  });
}
BENCHMARK(BM_HostList_Document)->Arg(16)->Arg(500);

}  // namespace

BENCHMARK_MAIN();
