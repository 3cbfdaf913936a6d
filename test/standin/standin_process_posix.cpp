// The stand-in on Linux: a child process of the test program, which says on its first line where
// it listens.
#include <cstdlib>

#include "core/textfmt/format.h"
#include "test/standin/standin_process.h"
#include "xnet/testing/process.h"

namespace om::standin {

Result<std::unique_ptr<Process>> Process::Start(const Options& opts) {
  std::vector<std::string> args = {"python3", ScriptPath(), "--port", "0", "--host", "127.0.0.1"};
  if (!opts.token.empty()) args.insert(args.end(), {"--token", opts.token});
  if (!opts.seed.empty()) args.insert(args.end(), {"--seed", opts.seed});
  args.insert(args.end(), opts.extra.begin(), opts.extra.end());
  auto child = std::make_unique<xnet::testing::Process>();
  if (Error err = child->Start(args)) return {nullptr, err};

  // "listening on PORT"
  auto line = child->ReadLine(std::chrono::seconds(30));
  if (line.err)
    return {nullptr, fmt::Errorf("stand-in did not say where it listens: %v", line.err)};
  const std::string prefix = "listening on ";
  const int port =
      line.value.rfind(prefix, 0) == 0 ? std::atoi(line.value.c_str() + prefix.size()) : 0;
  if (port <= 0) return {nullptr, fmt::Errorf("stand-in said %q", line.value)};
  return {std::unique_ptr<Process>(new Process(std::move(child), port)), {}};
}

}  // namespace om::standin
