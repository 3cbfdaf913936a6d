// The Python peers on Linux: child processes of the test program, started with fork and exec and
// stopped with SIGTERM (then SIGKILL) when their owner goes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "aws/test_support.h"
#include "core/textfmt/format.h"
#include "xnet/testing/peers.h"

extern char** environ;

namespace om::aws::testing {
namespace {

// A child process whose standard output is read line by line.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }
  // Starts argv[0] with the extra environment; its standard error goes to the test's unless
  // discarded.
  Error Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              bool discard_stderr = false);
  // One line of the child's standard output (without the line end), waiting at most `timeout_ms`.
  Result<std::string> ReadLine(int timeout_ms);
  // Waits for the child to end by itself; its wait status.
  int Wait();
  void Stop();

 private:
  // Above zero only while a child is still to be reaped. Wait and Stop put it back to -1, so the
  // destructor never signals a pid the system may have reused.
  pid_t pid_ = -1;
  int out_fd_ = -1;
  // Bytes already read but not yet returned, since one read can bring several lines or part of
  // one.
  std::string buffered_;
};

// The pointers lead into the strings of `v`, so `v` must outlive the result and stay unchanged.
// execve needs the closing null.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs a program to its end and returns its standard output; an error when it exits non-zero.
Result<std::string> RunCapture(const std::vector<std::string>& argv) {
  ChildProcess child;
  if (Error err = child.Start(argv, {})) return {{}, err};
  std::string out;
  while (true) {
    // The loop ends on ReadLine's error, which is also how the end of the output shows. Every line
    // gets a newline back, so an unterminated last line gains one: "a\nb" comes out as "a\nb\n".
    auto line = child.ReadLine(180000);
    if (line.err) break;
    out += line.value + "\n";
  }
  int status = child.Wait();
  // A child killed by a signal fails the first test, so it is an error too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {out, fmt::Errorf("%s exited with status %d", argv.back(), status)};
  }
  return {out, {}};
}

// Gives the raw status of waitpid, to be taken apart with WIFEXITED and WEXITSTATUS, or -1 when
// there is no child.
int ChildProcess::Wait() {
  int status = -1;
  if (pid_ > 0) {
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  return status;
}

Error ChildProcess::Start(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env, bool discard_stderr) {
  int fds[2];
  if (pipe(fds) != 0) return Error::New("pipe failed");
  // Both arrays are built before the fork: if the test has other threads, the child may not safely
  // allocate memory between fork and execve.
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // An inherited variable that `env` also names is left out, so the child sees one value, the
    // one from `env`.
    if (!env.count(name)) envs.push_back(entry);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<std::string> args = argv;
  auto cargs = CStrings(args);
  auto cenv = CStrings(envs);
  pid_t pid = fork();
  if (pid < 0) return Error::New("fork failed");
  if (pid == 0) {
    // In a process group of its own the child does not get signals sent to the test's group, such
    // as Ctrl-C at the terminal.
    setpgid(0, 0);
    dup2(fds[1], STDOUT_FILENO);
    if (discard_stderr) {
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, STDERR_FILENO);
    }
    close(fds[0]);
    close(fds[1]);
    // execve does not search PATH, so argv[0] has to be a path. It returns only on failure, which
    // Start does not report: the parent sees the output close and exit code 127.
    execve(cargs[0], cargs.data(), cenv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  // While the parent held this write end open, read would never report the end of the output.
  close(fds[1]);
  pid_ = pid;
  out_fd_ = fds[0];
  return {};
}

Result<std::string> ChildProcess::ReadLine(int timeout_ms) {
  // One deadline covers all rounds of the loop, so output that trickles in without a newline
  // cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return {line, {}};
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {{}, Error::New("timed out reading the child's output")};
    pollfd p{out_fd_, POLLIN, 0};
    // Nothing arrived: the next round finds the deadline passed and returns the timeout error.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
      // Output that ends without a newline still yields its last piece as a line. The swap empties
      // the buffer, so the next call reports the closed output.
      if (!buffered_.empty()) {
        std::string line;
        std::swap(line, buffered_);
        return {line, {}};
      }
      return {{}, Error::New("the child closed its output")};
    }
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

// Asks with SIGTERM and polls up to 100 times, 20 ms apart, so a child has about two seconds to
// end before SIGKILL. Does nothing for a child already reaped by Wait, apart from closing the
// pipe.
void ChildProcess::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        gone = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (!gone) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
}

}  // namespace

Result<std::string> MetadataStandinUrl() {
  // Started once and stopped when the program ends.
  static std::mutex mu;
  static ChildProcess standin;
  static Result<std::string> url{{}, Error::New("not started")};
  std::lock_guard<std::mutex> lock(mu);
  // The error in `url` doubles as the mark that no start has succeeded yet. The lock is held
  // throughout, so concurrent first callers wait for the one start.
  if (url.err) {
    if (Error err = standin.Start({Python(), TestdataDir() + "/metadata_standin.py"}, {})) {
      return {{}, err};
    }
    auto port = standin.ReadLine(30000);
    if (port.err) return {{}, port.err};
    url = {"http://127.0.0.1:" + port.value, {}};
  }
  return url;
}

Result<std::string> BotocoreSign(const std::string& cases_json) {
  // `dir` lives until RunCapture has waited for the script, so the file is there while it runs.
  xnet::testing::TempDir dir;
  dir.Write("cases.json", cases_json);
  return RunCapture({Python(), TestdataDir() + "/botocore_sign.py", dir.File("cases.json")});
}

Result<std::string> BotocoreCredentials(const std::string& cases_json) {
  xnet::testing::TempDir dir;
  dir.Write("cases.json", cases_json);
  return RunCapture({Python(), TestdataDir() + "/botocore_credentials.py", dir.File("cases.json")});
}

Result<std::string> BotocoreSettings(const std::string& cases_json) {
  xnet::testing::TempDir dir;
  dir.Write("cases.json", cases_json);
  return RunCapture({Python(), TestdataDir() + "/botocore_settings.py", dir.File("cases.json")});
}

Result<std::string> BotocoreRateLimiter(const std::string& events_json) {
  xnet::testing::TempDir dir;
  dir.Write("events.json", events_json);
  return RunCapture(
      {Python(), TestdataDir() + "/botocore_rate_limiter.py", dir.File("events.json")});
}

Result<MotoPeer> StartMoto() {
  auto server = std::make_shared<ChildProcess>();
  const int port = FreePort();
  // `keep` shares ownership of the server, so an early return below drops the last reference and
  // the destructor stops it.
  MotoPeer moto{"http://127.0.0.1:" + std::to_string(port), "", server};
  if (Error err = server->Start(
          {Python(), "-m", "moto.server", "-H", "127.0.0.1", "-p", std::to_string(port)},
          {{"INITIAL_NO_AUTH_ACTION_COUNT", "3"}}, /*discard_stderr=*/true)) {
    return {{}, err};
  }
  // The seed script is given the endpoint, so the server must accept connections before it runs.
  if (!xnet::testing::WaitForPort(port, std::chrono::minutes(2))) {
    return {{}, Error::New("moto's server did not start")};
  }
  auto seed = RunCapture({Python(), TestdataDir() + "/moto_seed.py", moto.endpoint});
  if (seed.err) return {{}, seed.err};
  moto.seed = seed.value;
  return {moto, {}};
}

}  // namespace om::aws::testing
