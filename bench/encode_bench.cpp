// The cost of the two metric encodings per observation, each beside a plain memcpy of the very
// bytes it produces, and the ratio of the two. The observations are shaped like the agent's own
// self-metrics: names of 30 to 60 bytes, whole counts and a few fractions.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "core/aggregator/encode.h"
#include "core/aggregator/sender.h"

namespace om::aggregator {
namespace {

using telemetry::Observation;

std::vector<Observation> Workload() {
  const char* names[] = {
      "agents.om_docdb_control.api.total.req_count",
      "agents.om_docdb_control.api.total.bytes_sent",
      "agents.all.api.total.bytes_sent",
      "agents.all.api.total.req_count",
      "agents.om_docdb_control.api.v2_hosts_credentials.bytes_sent",
      "agents.om_docdb_control.api.v2_agents_checkin.bytes_sent",
      "agents.om_docdb_control.dropped_ticks",
      "agents.om_docdb_control.sendloop.dropped_ticks",
      "agents.om_docdb_control.metrics_sent.count",
  };
  const double values[] = {1234, 9876543, 512, 3, 0.25, 77.125, 0, 2, 1e6};
  const uint8_t types[] = {'d', 'd', 'c', 'c', 'g', 'g', 'c', 'g', 'c'};
  std::vector<Observation> obs;
  for (int rep = 0; rep < 4; ++rep) {
    for (std::size_t i = 0; i < std::size(names); ++i) {
      obs.push_back({4711, names[i], values[i] + rep, types[i], 1700000000, 0});
    }
  }
  return obs;
}

const std::vector<Observation>& Obs() {
  static const std::vector<Observation> obs = Workload();
  return obs;
}

// The plain sender's framing: lines separated by line feeds.
std::string EncodePlain(std::string& buf) {
  buf.clear();
  for (const auto& o : Obs()) {
    encodeObservation(o, buf);
    buf.push_back('\n');
  }
  return buf;
}

// The packet sender's framing: 508-byte packets until every observation is packed; returns the
// total bytes.
std::size_t EncodeBinary(std::vector<uint8_t>& buf, std::vector<std::string>* packets) {
  std::span<const Observation> rest(Obs());
  std::size_t total = 0;
  while (!rest.empty()) {
    BinPacket p = encodeObservationsBinbuf(rest, buf);
    if (p.count == 0) break;
    benchmark::DoNotOptimize(p.packet.data());
    if (packets)
      packets->emplace_back(reinterpret_cast<const char*>(p.packet.data()), p.packet.size());
    total += p.packet.size();
    rest = rest.subspan(p.count);
  }
  return total;
}

void PerObservation(benchmark::State& state, std::size_t bytes) {
  const auto n = static_cast<int64_t>(Obs().size());
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  // Shown as seconds per observation with an SI prefix (for example "75n").
  state.counters["per_obs"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PlainEncode(benchmark::State& state) {
  std::string buf;
  buf.reserve(kPlainBufferSize * 4);
  std::size_t bytes = 0;
  for (auto _ : state) {
    EncodePlain(buf);
    bytes = buf.size();
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  PerObservation(state, bytes);
}
BENCHMARK(BM_PlainEncode);

void BM_PlainMemcpy(benchmark::State& state) {
  std::string buf;
  const std::string src = EncodePlain(buf);
  std::vector<char> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  PerObservation(state, src.size());
}
BENCHMARK(BM_PlainMemcpy);

void BM_BinaryEncode(benchmark::State& state) {
  std::vector<uint8_t> buf(kPacketSize);
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = EncodeBinary(buf, nullptr);
    benchmark::ClobberMemory();
  }
  PerObservation(state, bytes);
}
BENCHMARK(BM_BinaryEncode);

void BM_BinaryMemcpy(benchmark::State& state) {
  std::vector<uint8_t> buf(kPacketSize);
  std::vector<std::string> packets;
  const std::size_t bytes = EncodeBinary(buf, &packets);
  std::vector<char> dst(kPacketSize);
  for (auto _ : state) {
    // One copy per packet into the packet buffer, as the encoder writes them.
    for (const auto& p : packets) {
      std::memcpy(dst.data(), p.data(), p.size());
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
    }
  }
  PerObservation(state, bytes);
}
BENCHMARK(BM_BinaryMemcpy);

// Prints the usual table, then each encoding's CPU time as a multiple of its memcpy's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    // One figure per benchmark: the single run, or the median of repetitions.
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Iteration && r.repetitions <= 1) {
        per_iter_[r.run_name.function_name] = r.GetAdjustedCPUTime();
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        per_iter_[r.run_name.function_name] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* kind : {"Plain", "Binary"}) {
      auto enc = per_iter_.find(std::string("BM_") + kind + "Encode");
      auto cpy = per_iter_.find(std::string("BM_") + kind + "Memcpy");
      if (enc == per_iter_.end() || cpy == per_iter_.end() || cpy->second <= 0) continue;
      GetOutputStream() << kind
                        << " encoding / memcpy of the same bytes: " << enc->second / cpy->second
                        << "x\n";
    }
  }

 private:
  std::map<std::string, double> per_iter_;
};

}  // namespace
}  // namespace om::aggregator

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  om::aggregator::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
