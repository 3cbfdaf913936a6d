#include "agents/common/panic.h"

#include <cstdlib>
#include <mutex>

#include "agents/common/fatal.h"
#include "core/textfmt/format.h"
#include "log/log.h"

namespace om::common {
namespace {

// Set while the calling thread runs the main task: only its failures are panics here, a failure
// of any other task goes to the handler that was in place before.
thread_local bool in_main_task = false;
std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void EndWithPanic(std::exception_ptr e, const std::string& stack) {
  StartExitWatchdog(kPanicExitStatus);
  try {
    LogFatal(fmt::Sprintln("PANIC:", PanicText(e), stack));
  } catch (...) {
    // The status below is what matters now.
  }
  log::Exit(kPanicExitStatus);
}

// The runtime calls this when an exception finds no handler. It does so before unwinding
// anything, so the stack still holds the frames that raised the exception, and the trace taken
// here names the function that failed.
[[noreturn]] void OnTerminate() {
  if (in_main_task) {
    in_main_task = false;  // a failure while reporting this one goes to the previous handler
    if (std::exception_ptr e = std::current_exception()) EndWithPanic(e, StackTrace());
  }
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

}  // namespace

std::string PanicText(std::exception_ptr e) {
  if (!e) return "<nil>";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "exception of type " + CurrentExceptionTypeName();
  }
}

void CatchPanic(std::exception_ptr e) { EndWithPanic(e, StackTrace()); }

void RunMainTask(const std::function<void()>& task) {
  static std::once_flag installed;
  std::call_once(installed, [] { previous_terminate = std::set_terminate(OnTerminate); });
  // Deliberately no try/catch: a handler here would unwind the failing frames before the trace
  // could be taken. An escaping exception ends in OnTerminate instead.
  struct MainTaskScope {
    MainTaskScope() { in_main_task = true; }
    ~MainTaskScope() { in_main_task = false; }
  } scope;
  task();
}

}  // namespace om::common
