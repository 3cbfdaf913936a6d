// Children started with posix_spawn and stopped with signals.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/chan/defer.h"
#include "core/errors/os_error.h"
#include "core/textfmt/format.h"
#include "xnet/testing/process.h"

extern char** environ;

namespace om::xnet::testing {
namespace {

// The pointers borrow the strings' own storage, so `v` must stay alive and unchanged until the
// spawn call returns. The closing null marks the end of the array.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The test program's environment with `extra` laid over it.
std::vector<std::string> Environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    // An inherited variable that `extra` also names is dropped, so the child sees one value for
    // it: "A=1" and "B=3" with A set to "2" give "B=3", "A=2".
    if (!extra.count(entry.substr(0, entry.find('=')))) out.push_back(entry);
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

Error Process::Start(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  if (argv.empty()) return Error::New("no program to start");
  int fds[2] = {-1, -1};
  const bool piped = opts.output_file.empty();
  // Close-on-exec keeps both pipe ends out of children; the dup2 below gives this child a standard
  // output without the flag.
  if (piped && ::pipe2(fds, O_CLOEXEC) != 0) {
    return fmt::Errorf("pipe: %s", OsErrorText(errno));
  }
  // The parent's copy of the write end goes on every return. While it stayed open, ReadLine would
  // never see the end of the output.
  Defer close_write([&] {
    if (fds[1] >= 0) ::close(fds[1]);
  });
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  Defer destroy_actions([&] { posix_spawn_file_actions_destroy(&actions); });
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (piped) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (opts.discard_stderr) {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, opts.output_file.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order they were added, so standard output is already the file when
    // it is copied here.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  Defer destroy_attr([&] { posix_spawnattr_destroy(&attr); });
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = Environment(opts.env);
  auto cargs = CStrings(args);
  auto cenv = CStrings(env);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, cargs[0], &actions, &attr, cargs.data(), cenv.data());
  // posix_spawnp returns the error number itself, so the message is built from rc and not from
  // errno.
  if (rc != 0) {
    if (piped) ::close(fds[0]);
    return fmt::Errorf("cannot start %s: %s", argv[0], OsErrorText(rc));
  }
  pid_ = pid;
  // Stays -1 when the output goes to a file, which is how ReadLine knows there is nothing to read.
  out_fd_ = fds[0];
  buffered_.clear();
  return {};
}

Result<std::string> Process::ReadLine(std::chrono::milliseconds timeout) {
  // One deadline covers the whole call, so output that trickles in without a newline cannot extend
  // the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Buffered lines are served before the clock is looked at. After a read of "a\nb\nc", two
    // calls return "a" and "b" without reading again, and "c" waits for its newline or the end.
    if (const size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return {line, {}};
    }
    if (out_fd_ < 0) return {{}, Error::New("the child's output is not a pipe")};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Besides ending the wait, this keeps a negative timeout, which means no limit, from reaching
    // poll.
    if (left.count() <= 0) return {{}, Error::New("timed out reading the child's output")};
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (buffered_.empty()) return {{}, Error::New("the child closed its output")};
      std::string line;
      // The swap empties the buffer, so the unfinished line is returned once and the next call
      // reports the closed output.
      std::swap(line, buffered_);
      return {line, {}};
    }
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

int Process::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Once reaped, the pid may be given to another process; forgetting it keeps Stop from signalling
  // that one.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Process::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    bool gone = false;
    // Up to 100 looks with 20 ms between them give the child about two seconds to act on SIGTERM.
    // The look that finds it ended also reaps it.
    for (int i = 0; i < 100 && !gone; ++i) {
      int status;
      gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      (void)Wait();  // the status of a killed peer says nothing
    }
    pid_ = -1;
  }
  // Outside the pid check because Wait leaves the pipe open, so that remaining output can still be
  // read after the exit.
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
}

}  // namespace om::xnet::testing
