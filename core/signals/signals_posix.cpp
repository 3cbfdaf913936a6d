// Signals on POSIX systems: a handler for SIGINT and SIGTERM writes the signal's number into a
// pipe (the only thing it does, and async-signal-safe); a receiver thread, the one thread that
// leaves both signals unblocked, reads the pipe and delivers each signal. Threads started after
// BlockStandardSignals never see the signals, so their blocking calls are not interrupted.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "core/chan/defer.h"
#include "core/signals/platform.h"
#include "core/signals/signals.h"
#include "core/sync/detached_thread.h"

namespace om::signals {
namespace {

int g_pipe_write = -1;

sigset_t StandardSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

extern "C" void OnStandardSignal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  // Non-blocking: with the pipe full (tens of thousands of unread signals) this one is dropped.
  [[maybe_unused]] ssize_t n = ::write(g_pipe_write, &b, 1);
  errno = saved;
}

[[noreturn]] void Fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

void BlockStandardSignals() {
  sigset_t set = StandardSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WithStandardSignalsBlocked(const std::function<void()>& start) {
  sigset_t set = StandardSet();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &set, &previous);
  Defer restore([&] { pthread_sigmask(SIG_SETMASK, &previous, nullptr); });
  start();
}

namespace internal {

void RegisterStandardSignals(std::function<void(const Signal&)> deliver) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) Fail("signals: pipe");
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) Fail("signals: fcntl");
  g_pipe_write = fds[1];

  struct sigaction sa {};
  sa.sa_handler = OnStandardSignal;
  // Without SA_RESTART the receiver's read ends with EINTR after a signal. A run-time that runs
  // handlers only when the interrupted call returns (ThreadSanitizer's does) would otherwise
  // hold the signal for ever in a read that the kernel restarts. Only the receiver takes these
  // signals, and it reads again on EINTR.
  sa.sa_flags = 0;
  sigfillset(&sa.sa_mask);
  if (::sigaction(SIGINT, &sa, nullptr) != 0) Fail("signals: sigaction");
  if (::sigaction(SIGTERM, &sa, nullptr) != 0) Fail("signals: sigaction");

  const int read_fd = fds[0];
  StartDetachedThread([read_fd, deliver = std::move(deliver)] {
    // Signals that arrived while blocked everywhere are pending; unblocking here delivers them.
    sigset_t set = StandardSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    for (;;) {
      unsigned char b = 0;
      ssize_t n = ::read(read_fd, &b, 1);
      if (n == 1) {
        deliver(b == SIGTERM ? kTerminate : kInterrupt);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;  // the write end is never closed; nothing more can arrive
      }
    }
  });
}

}  // namespace internal
}  // namespace om::signals
