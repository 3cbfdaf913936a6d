// Runs the stand-in service (standin.py) as a child process on a free loopback port, for tests and
// benchmarks, and talks to its control API. The process is stopped when the object goes.
// Under wine, where a Windows process cannot start a Linux program and wait for it, the stand-in
// is started on Linux before the test program (test/windows/wine_peers.py) and Start hands it out,
// reset to its seed, when the options are the ones it was started with.
//
//   standin::Options opts;
//   opts.seed = standin::ExampleSeed();
//   auto s = standin::Process::Start(opts);
//   ASSERT_FALSE(s.err);
//   api::SetBaseURL(s.value->BaseURL());
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/errors/error.h"

namespace om::xnet::testing {
class Process;
}

namespace om::standin {

// Paths of the program and its example seed in the source tree.
std::string ScriptPath();
std::string ExampleSeed();

struct Options {
  std::string token = "test-token";  // empty: any bearer token is accepted
  std::string seed;                  // seed file, none when empty
  std::vector<std::string> extra;    // further command-line arguments (e.g. "--tls", cert, key)
};

class Process {
 public:
  // Starts the program and waits until it listens (at most 30 seconds).
  static Result<std::unique_ptr<Process>> Start(const Options& opts);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/api", the base URL of the API client.
  std::string BaseURL() const;

  // One call of the control API (path below /_control, e.g. "/state") through xnet; the reply
  // body as JSON. A status above 299 is an error.
  Result<nlohmann::json> Control(const std::string& method, const std::string& path,
                                 const nlohmann::json& body = nullptr) const;

 private:
  Process(std::unique_ptr<xnet::testing::Process> child, int port);
  std::unique_ptr<xnet::testing::Process> child_;  // null when this program did not start it
  int port_;
};

}  // namespace om::standin
