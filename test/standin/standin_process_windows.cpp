// The stand-in under wine: started on Linux by test/windows/wine_peers.py, which names it in the
// environment. Each Start resets it to its seed, so that every user begins as with a new one.
#include <cstdlib>

#include "core/textfmt/format.h"
#include "test/standin/standin_process.h"
#include "xnet/testing/process.h"

namespace om::standin {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(const Options& opts) {
  const int port = std::atoi(Env("OM_PEER_STANDIN_PORT").c_str());
  if (port <= 0) {
    return {nullptr, Error::New("OM_PEER_STANDIN_PORT is not set: run the test program through "
                                "test/windows/wine_peers.py with a standin peer")};
  }
  const std::string token = Env("OM_PEER_STANDIN_TOKEN"), seed = Env("OM_PEER_STANDIN_SEED");
  if (opts.token != token || opts.seed != seed || !opts.extra.empty()) {
    return {nullptr, fmt::Errorf("the stand-in was started with token %q and seed %q, not with the "
                                 "options asked for (token %q, seed %q, %d more arguments)",
                                 token, seed, opts.token, opts.seed, int(opts.extra.size()))};
  }
  std::unique_ptr<Process> proc(new Process(nullptr, port));
  auto reset = proc->Control("POST", "/reset");
  if (reset.err) return {nullptr, reset.err};
  return {std::move(proc), {}};
}

}  // namespace om::standin
