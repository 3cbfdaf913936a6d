// For tests: outside programs run as children of the test program (proxies, TLS servers, the
// Python peers), each stopped (SIGTERM, then SIGKILL) and reaped when its owner goes.
//
//   Process peer;
//   ASSERT_FALSE(peer.Start({python, "peer.py"}, {.env = {{"INITIAL_NO_AUTH_ACTION_COUNT",
//   "3"}}})); auto port = peer.ReadLine(std::chrono::seconds(30));  // the first line the peer
//   prints
//
// A Windows program under wine cannot start a Linux program and wait for it: there Start fails
// and no program runs. The cases that need one are left out of the Windows suites, or find the
// peer that the tree's test runner (test/windows/wine_peers.py) started on Linux before them.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/errors/error.h"

namespace om::xnet::testing {

struct ProcessOptions {
  // Variables added to the test program's environment, or replacing its own.
  std::map<std::string, std::string> env;
  // Empty: the child's standard output is a pipe that ReadLine reads, and its standard error the
  // test program's. A path: both are appended to that file.
  std::string output_file;
  // With the pipe: standard error goes nowhere instead.
  bool discard_stderr = false;
};

class Process {
 public:
  Process() = default;
  // Starts `argv` at once, its output appended to `output_file`; running() tells whether it
  // started.
  explicit Process(const std::vector<std::string>& argv,
                   const std::string& output_file = "/dev/null");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv[0], looked up in PATH when it has no slash, in a process group of its own with
  // nothing on its standard input.
  Error Start(const std::vector<std::string>& argv, const ProcessOptions& opts = {});
  bool running() const { return pid_ > 0; }
  // One line of the child's standard output (without the line end), waiting at most `timeout`;
  // the last, unfinished line once the child closed its output; then an error.
  Result<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Waits for the program to end by itself; its exit status, or -1.
  int Wait();
  void Stop();

 private:
  int pid_ = -1;
  int out_fd_ = -1;  // the read end of the output pipe
  std::string buffered_;
};

// Runs a program to its end; true on exit status 0.
bool Run(const std::vector<std::string>& argv);

// Runs a program to its end, waiting at most `limit` for each line of its output; its standard
// output, with an error naming the program when it did not exit with status 0.
Result<std::string> RunCapture(const std::vector<std::string>& argv,
                               std::chrono::milliseconds limit = std::chrono::minutes(3));

}  // namespace om::xnet::testing
