// Sequential requests through the process-wide transport against a local keep-alive server:
// requests per second, and how many connections the server had to accept for them.
#include <benchmark/benchmark.h>

#include "xnet/http.h"
#include "xnet/netsetup.h"
#include "xnet/testing/peers.h"
#include "xnet/transport.h"

namespace {

using namespace std::chrono_literals;
namespace xnet = om::xnet;

// Starts the server, then sends one request per iteration from this thread. The handler reads
// `body` by reference on each reply, so `body` is declared before the server and outlives it.
void BM_SequentialKeepAlive(benchmark::State& state) {
  const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
  xnet::testing::HttpServer server([&](const xnet::testing::ServerRequest&) {
    xnet::testing::ServerReply r;
    r.body = body;
    return r;
  });
  if (om::Error e = xnet::NetSetup("", false, false)) {
    state.SkipWithError(e.message().c_str());
    return;
  }
  xnet::Request req;
  req.url = server.Url("/bench");
  for (auto _ : state) {
    auto [res, err] = xnet::Do(req, xnet::ClientTimeout);
    // A truncated reply ends the run as an error, since it would otherwise count as a fast
    // request. The library requires leaving the loop after SkipWithError.
    if (err || res.body.size() != body.size()) {
      state.SkipWithError(err ? err.message().c_str() : "short body");
      break;
    }
    benchmark::DoNotOptimize(res.body.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["server_connections"] = server.connections();
  server.Stop();
}
// Bodies of 64 and 65536 bytes. Real time is used because waiting on the socket costs this thread
// little CPU time.
BENCHMARK(BM_SequentialKeepAlive)->Arg(64)->Arg(64 << 10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
