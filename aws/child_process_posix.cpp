/*
 * Starts the program with posix_spawnp, its standard output tied to a pipe, and collects what it
 * writes. The reading loop checks the time and byte limits and leaves with a failure set when one
 * is passed. After the loop the order is fixed: kill the process group if there was a failure,
 * reap the child, and only then return the failure or the result.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "aws/child_process.h"
#include "aws/command_line.h"
#include "core/errors/os_error.h"
#include "core/textfmt/format.h"

extern char** environ;

namespace om::aws {

namespace {

// Owns one descriptor, with -1 for none. It cannot be copied, since two owners would close the
// same number twice; Close may be called again without effect.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits for the child, retrying on interruption; false if it could not be waited for.
bool Reap(pid_t pid, int* wstatus) {
  while (::waitpid(pid, wstatus, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

Result<ChildRun> RunCapturingOutput(const std::string& command_line, const ChildLimits& limits) {
  auto words = SplitCommandLine(command_line);
  if (words.err) return {{}, words.err.Wrap("cannot split the command line: ")};
  if (words.value.empty()) return {{}, Error::New("empty command line")};
  const std::string& program = words.value.front();

  int fds[2];
  // Close-on-exec keeps both pipe ends out of the program. The copy that dup2 makes on standard
  // output does not carry the flag, so that one stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return {{}, Error::New("pipe: " + LowerInitial(OsErrorText(errno)))};
  }
  Fd read_end(fds[0]), write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that a time-out stops whatever the program started too; signals and
  // the signal mask at their defaults whatever the agent has set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The actions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set to
  // reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // argv points into the strings of words.value, which must not change until the spawn is done.
  for (auto& w : words.value) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns its error number and does not report it through errno.
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While this process holds a write end open, read never sees the end of the output.
  write_end.Close();
  if (rc != 0) {
    return {{}, fmt::Errorf("cannot start %q: %s", program, LowerInitial(OsErrorText(rc)))};
  }

  ChildRun run;
  Error failure;
  const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure =
          fmt::Errorf("%q did not finish within %v and was stopped", program, limits.time_limit);
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    // Waiting at most a second at a time keeps the value within int for any time limit; the loop
    // then looks at the deadline again.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      failure = Error::New("poll: " + LowerInitial(OsErrorText(errno)));
      break;
    }
    if (ready <= 0) continue;
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end of the output (or a read error, taken as its end)
    // Checked before appending, so output never holds more than max_output bytes.
    if (run.output.size() + static_cast<size_t>(n) > limits.max_output) {
      failure =
          fmt::Errorf("%q wrote more than %d bytes and was stopped", program, limits.max_output);
      break;
    }
    run.output.append(buf, static_cast<size_t>(n));
  }
  // A negative number addresses the whole group. This comes before Reap, while the child's number
  // cannot yet have passed to another process.
  if (failure) ::kill(-pid, SIGKILL);
  int wstatus = 0;
  if (!Reap(pid, &wstatus)) {
    return {{}, Error::New("waitpid: " + LowerInitial(OsErrorText(errno)))};
  }
  if (failure) return {{}, failure};
  // WEXITSTATUS has a meaning only after a normal exit and WTERMSIG only after a signal, so exited
  // is settled first.
  run.exited = WIFEXITED(wstatus);
  run.status = run.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
  return {std::move(run), {}};
}

}  // namespace om::aws
