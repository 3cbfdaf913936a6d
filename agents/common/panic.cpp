#include "agents/common/panic.h"

#include "agents/common/fatal.h"
#include "core/textfmt/format.h"
#include "log/log.h"

namespace om::common {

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

void CatchPanic(std::exception_ptr e) {
  StartExitWatchdog(kPanicExitStatus);
  try {
    LogFatal(fmt::Sprintln("PANIC:", PanicText(e), StackTrace()));
  } catch (...) {
    // The status below is what matters now.
  }
  log::Exit(kPanicExitStatus);
}

void RunMainTask(const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    CatchPanic(std::current_exception());
  }
}

}  // namespace om::common
