// The guard of the agent's main task: an exception that escapes it is an unexpected failure (a
// panic). It is written as one fatal line, "PANIC:", the exception's text and a stack trace, and
// the process ends with status 125. A 5-second watchdog ends it with the same status should the
// log write block.
//
//   int main() {
//     signals::BlockStandardSignals();
//     common::RunMainTask([] { ... start-up, then park forever ... });
//   }
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace om::common {

// The status a caught panic ends the process with.
inline constexpr int kPanicExitStatus = 125;

// Runs the task; an exception escaping it ends the process as CatchPanic does, with the stack
// trace taken before anything is unwound, so it shows the frames that raised the exception.
// Returns when the task returns. The escape is seen only when no handler encloses the call (as
// in main, or on a thread of its own): an enclosing catch would take the exception first.
void RunMainTask(const std::function<void()>& task);

// Ends the process for the failure `e`: starts the watchdog, writes "PANIC: <text> <stack>" with
// LogFatal and exits with status 125. For a caller that catches the exception itself; its trace
// is the stack of the catching frame.
[[noreturn]] void CatchPanic(std::exception_ptr e);

// The text of a failure: what() of a std::exception, otherwise "exception of type <type>".
std::string PanicText(std::exception_ptr e);

// The calling thread's stack, one frame per line, innermost first.
std::string StackTrace();

// The readable type name of the exception being handled ("unknown" outside a handler).
std::string CurrentExceptionTypeName();

}  // namespace om::common
