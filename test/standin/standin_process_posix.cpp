// The stand-in on Linux: a child process started with posix_spawn and killed when its owner goes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/chan/defer.h"
#include "core/errors/os_error.h"
#include "core/textfmt/format.h"
#include "test/standin/standin_process.h"

extern char** environ;

namespace om::standin {

Result<std::unique_ptr<Process>> Process::Start(const Options& opts) {
  std::vector<std::string> args = {"python3", ScriptPath(), "--port", "0", "--host", "127.0.0.1"};
  if (!opts.token.empty()) args.insert(args.end(), {"--token", opts.token});
  if (!opts.seed.empty()) args.insert(args.end(), {"--seed", opts.seed});
  args.insert(args.end(), opts.extra.begin(), opts.extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {nullptr, fmt::Errorf("pipe: %s", OsErrorText(errno))};
  Defer close_read([&] { close(fds[0]); });
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) return {nullptr, fmt::Errorf("cannot start python3: %s", OsErrorText(rc))};
  std::unique_ptr<Process> proc(new Process(pid, 0));

  // Read "listening on PORT\n" within the limit.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {nullptr, Error::New("stand-in did not start in time")};
    pollfd p{fds[0], POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[256];
    const ssize_t got = read(fds[0], buf, sizeof buf);
    if (got <= 0) return {nullptr, Error::New("stand-in ended before it listened")};
    line.append(buf, static_cast<std::size_t>(got));
  }
  const std::string prefix = "listening on ";
  if (line.rfind(prefix, 0) != 0) return {nullptr, fmt::Errorf("stand-in said %q", line)};
  proc->port_ = std::atoi(line.c_str() + prefix.size());
  if (proc->port_ <= 0) return {nullptr, fmt::Errorf("stand-in said %q", line)};
  return {std::move(proc), {}};
}

Process::~Process() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace om::standin
