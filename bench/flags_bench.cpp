// Option parsing over a long command line: the option set's own parser (FlagSet) and the whole
// layered Parse of the agent's option set, each with N arguments. Parsing must stay linear in the
// number of arguments: a stop request is only obeyed once start-up can act on it, and a command
// line of 100,000 arguments (repeated options) should take a small fraction of a second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/flagset.h"

namespace om::config {
namespace {

// Half "-name=value" pairs, half "-name value" pairs, all of one string option.
std::vector<std::string> Args(int n) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(n));
  while (static_cast<int>(args.size()) + 2 <= n) {
    args.push_back("-value=" + std::to_string(args.size()));
    args.push_back("-value");
    args.push_back(std::to_string(args.size()));
  }
  while (static_cast<int>(args.size()) < n) args.push_back("-flag");
  return args;
}

void BM_FlagSetParse(benchmark::State& state) {
  const std::vector<std::string> args = Args(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    FlagSet fs("bench");
    std::string value;
    bool flag = false;
    fs.StringVar(&value, "value", "", "a text");
    fs.BoolVar(&flag, "flag", false, "a switch");
    Error err = fs.Parse(args);
    if (err) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FlagSetParse)->Arg(1000)->Arg(32000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ConfigParse(benchmark::State& state) {
  const std::vector<std::string> args = Args(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Config c;
    c.Name = "bench";
    c.ConfigFile = "";
    c.Init();
    std::string value;
    bool flag = false;
    c.FlagSet->StringVar(&value, "value", "", "a text");
    c.FlagSet->BoolVar(&flag, "flag", false, "a switch");
    Error err = c.Parse(args);
    if (err) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ConfigParse)->Arg(1000)->Arg(32000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace om::config

BENCHMARK_MAIN();
