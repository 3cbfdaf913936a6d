// Helpers for the AWS layer's tests: child processes on loopback (moto's server, the metadata
// stand-in), a Python runner, a scripted transport and a map environment.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "aws/credentials.h"
#include "aws/transport.h"
#include "core/errors/error.h"
#include "xnet/http.h"

namespace om::aws::testing {

// The directory of the test scripts and the Python interpreter (set by the build).
std::string TestdataDir();
std::string Python();

// Runs a program to its end and returns its standard output; an error when it exits non-zero.
Result<std::string> RunCapture(const std::vector<std::string>& argv);

// A child process that is stopped (SIGTERM, then SIGKILL) and reaped when the object goes.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }
  // Starts argv[0] with the extra environment; its standard output is readable with ReadLine,
  // its standard error goes to the test's unless discarded.
  Error Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              bool discard_stderr = false);
  // One line of the child's standard output (without the line end), waiting at most `timeout_ms`.
  Result<std::string> ReadLine(int timeout_ms);
  // Waits for the child to end by itself; its wait status.
  int Wait();
  void Stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffered_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();
// Waits until something accepts connections on 127.0.0.1:port, at most `timeout_ms`.
bool WaitForPort(int port, int timeout_ms);

// A scripted transport: records each request and answers with the next queued reply (an error
// once the queue is empty).
class FakeTransport {
 public:
  void Reply(int status, std::string body, xnet::Headers headers = {});
  void Fail(std::string message);
  Transport AsTransport();
  std::vector<xnet::Request> requests;

 private:
  std::vector<Result<xnet::Response>> replies_;
  size_t next_ = 0;
};

// An environment made of a fixed map.
Getenv MapEnv(std::map<std::string, std::string> vars);

}  // namespace om::aws::testing
