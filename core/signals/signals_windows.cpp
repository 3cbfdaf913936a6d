// Signals on Windows are console control events. The system calls the handler on a thread of
// its own for each event: Ctrl-C and Ctrl-Break are the interrupt; closing the console, logging
// off and shutting down are the terminate signal. Threads need no masking: an event never
// interrupts a blocking call of another thread.
//
// After the handler returns from a close, log-off or shutdown event Windows ends the process, so
// for those the handler waits: the exit sequence, which runs on the signal task, ends the process
// itself within its deadline, and the final log line and the shutdown event still go out.
#include <windows.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "core/signals/platform.h"
#include "core/signals/signals.h"

namespace om::signals {
namespace {

// Longer than the exit sequence's 5.5-second deadline, so that the process is ended by the
// sequence, not by the return of the handler. (Windows allows a handler of these events about
// 5 seconds, 20 at shutdown; past that it ends the process anyway.)
constexpr auto kHoldAfterFinalEvent = std::chrono::seconds(10);

std::function<void(const Signal&)>* g_deliver = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      (*g_deliver)(kInterrupt);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      (*g_deliver)(kTerminate);
      std::this_thread::sleep_for(kHoldAfterFinalEvent);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void BlockStandardSignals() {}

void WithStandardSignalsBlocked(const std::function<void()>& start) { start(); }

namespace internal {

void RegisterStandardSignals(std::function<void(const Signal&)> deliver) {
  // Lives for the rest of the process: the system may call the handler at any time.
  g_deliver = new std::function<void(const Signal&)>(std::move(deliver));
  if (!::SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "signals: SetConsoleCtrlHandler");
  }
}

// For tests: the handler as the system calls it, for events no test can raise (closing the
// console under a test runner).
BOOL TEST_ConsoleEvent(DWORD event) { return OnConsoleEvent(event); }

}  // namespace internal
}  // namespace om::signals
