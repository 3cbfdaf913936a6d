// The threads' stacks on Linux: each is taken by the thread itself, in the handler of StackSignal
// sent to it with tgkill; a thread that does not answer within 200 ms (it may have the signal
// blocked) has its stack left empty. One request is out at a time; the handler answers only the
// request addressed to its own thread, claimed with one compare-and-swap, so that an answer
// arriving after its requester gave up is dropped rather than mixed into a later request.
#include <dirent.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agents/prof/stack.h"
#include "agents/prof/thread_stacks.h"
#include "agents/prof/threads.h"

namespace om::prof {
namespace {

constexpr auto kAnswerTimeout = std::chrono::milliseconds(200);

// The request word: the ID of the thread asked, or one of these.
constexpr int64_t kIdle = 0;
constexpr int64_t kWriting = -1;
constexpr int64_t kAnswered = -2;

std::atomic<int64_t> g_wanted{kIdle};
int g_depth = 0;
uintptr_t g_stack[kMaxFrames];
sem_t g_answered;

pid_t ThisThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

extern "C" void OnStackSignal(int, siginfo_t*, void* ucontext) {
  const int saved_errno = errno;
  int64_t expected = ThisThread();
  if (g_wanted.compare_exchange_strong(expected, kWriting)) {
    g_depth = CaptureInterruptedStack(ucontext, g_stack, kMaxFrames);
    g_wanted.store(kAnswered, std::memory_order_release);
    ::sem_post(&g_answered);
  }
  errno = saved_errno;
}

void Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    PrepareUnwinder();
    ::sem_init(&g_answered, 0, 0);
    struct sigaction sa {};
    sa.sa_sigaction = OnStackSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&sa.sa_mask);
    ::sigaction(StackSignal(), &sa, nullptr);
  });
}

std::vector<pid_t> ListThreads() {
  std::vector<pid_t> tids;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return tids;
  while (dirent* e = ::readdir(dir)) {
    const long tid = std::strtol(e->d_name, nullptr, 10);
    if (tid > 0) tids.push_back(static_cast<pid_t>(tid));
  }
  ::closedir(dir);
  return tids;
}

std::string ThreadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Waits for the semaphore until `deadline` (steady clock); false on timeout.
bool WaitAnswer(std::chrono::steady_clock::time_point deadline) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
  for (;;) {
    if (::sem_clockwait(&g_answered, CLOCK_MONOTONIC, &ts) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void WaitAnswerForever() {
  while (::sem_wait(&g_answered) != 0 && errno == EINTR) {
  }
}

// What a thread gave when asked; the stack is empty unless it answered.
struct Answer {
  enum { kAnswered, kGone, kSilent } outcome = kGone;
  std::vector<uintptr_t> stack;
};

bool ThreadExists(pid_t tid) {
  return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

Answer AskForStack(pid_t tid) {
  Answer result;
  g_wanted.store(tid);
  if (::syscall(SYS_tgkill, ::getpid(), tid, StackSignal()) != 0) {
    g_wanted.store(kIdle);  // the thread has ended since the listing; nobody can claim it
    return result;
  }
  if (!WaitAnswer(std::chrono::steady_clock::now() + kAnswerTimeout)) {
    int64_t expected = tid;
    if (g_wanted.compare_exchange_strong(expected, kIdle)) {
      result.outcome = ThreadExists(tid) ? Answer::kSilent : Answer::kGone;
      return result;
    }
    // The handler claimed the request just now: its answer is coming.
    WaitAnswerForever();
  }
  // The handler's store of kAnswered publishes the frames (the semaphore orders them too, but
  // not every checker knows sem_clockwait).
  if (g_wanted.load(std::memory_order_acquire) != kAnswered) {
    g_wanted.store(kIdle);
    result.outcome = Answer::kSilent;
    return result;
  }
  result.outcome = Answer::kAnswered;
  result.stack.assign(g_stack, g_stack + g_depth);
  g_wanted.store(kIdle);
  return result;
}

}  // namespace

int StackSignal() { return SIGRTMIN + 3; }

std::vector<ThreadStack> ReadThreadStacks() {
  Install();
  std::vector<ThreadStack> threads;
  for (pid_t tid : ListThreads()) {
    std::string name = ThreadName(tid);
    Answer a = AskForStack(tid);
    if (a.outcome == Answer::kGone) continue;
    threads.push_back({tid, std::move(name), std::move(a.stack)});
  }
  return threads;
}

}  // namespace om::prof
