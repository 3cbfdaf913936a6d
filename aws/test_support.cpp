#include "aws/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "aws/sigv4.h"
#include "core/textfmt/format.h"
#include "core/textfmt/text.h"

extern char** environ;

namespace om::aws::testing {

std::string TestdataDir() { return OM_AWS_TESTDATA_DIR; }
std::string Python() { return OM_PYTHON3; }

namespace {

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<std::string> RunCapture(const std::vector<std::string>& argv) {
  ChildProcess child;
  if (Error err = child.Start(argv, {})) return {{}, err};
  std::string out;
  while (true) {
    auto line = child.ReadLine(180000);
    if (line.err) break;
    out += line.value + "\n";
  }
  int status = child.Wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {out, fmt::Errorf("%s exited with status %d", argv.back(), status)};
  }
  return {out, {}};
}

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
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (!env.count(name)) envs.push_back(entry);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<std::string> args = argv;
  auto cargs = CStrings(args);
  auto cenv = CStrings(envs);
  pid_t pid = fork();
  if (pid < 0) return Error::New("fork failed");
  if (pid == 0) {
    setpgid(0, 0);
    dup2(fds[1], STDOUT_FILENO);
    if (discard_stderr) {
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, STDERR_FILENO);
    }
    close(fds[0]);
    close(fds[1]);
    execve(cargs[0], cargs.data(), cenv.data());
    _exit(127);
  }
  close(fds[1]);
  pid_ = pid;
  out_fd_ = fds[0];
  return {};
}

Result<std::string> ChildProcess::ReadLine(int timeout_ms) {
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
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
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

void FakeTransport::Reply(int status, std::string body, xnet::Headers headers) {
  xnet::Response r;
  r.status_code = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  replies_.push_back({std::move(r), {}});
}

void FakeTransport::Fail(std::string message) {
  replies_.push_back({{}, Error::New(std::move(message))});
}

Transport FakeTransport::AsTransport() {
  return [this](const xnet::Request& req, Duration) -> Result<xnet::Response> {
    requests.push_back(req);
    if (next_ >= replies_.size()) return {{}, Error::New("fake transport: no reply queued")};
    return replies_[next_++];
  };
}

Getenv MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

namespace {
int Connect(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}
}  // namespace

bool WaitForPort(int port, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int s = Connect(port);
    if (s >= 0) {
      close(s);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace om::aws::testing
