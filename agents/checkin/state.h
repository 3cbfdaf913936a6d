// The health handle of one long-running task. Every task reports through it (Ok, Warn, Error) and
// ends it on every way out (Exit, usually through ExitGuard). The check-in sends the latest report
// of every task to the service about once a minute.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace om::checkin {

// Every report on a state that has ended (after Exit) is a programming error: it throws
// std::logic_error "checkin <word> for exited <name>".
class State {
 public:
  virtual ~State() = default;
  // Reports "OK" when `ok`; otherwise leaves the last report in place.
  virtual void CondOk(bool ok) = 0;
  virtual void Error(const std::string& message) = 0;
  // Reports the end: "Exited" (mapped by the stored status), or "Error" then "Exited" when called
  // while an exception propagates through the task (see ExitGuard).
  virtual void Exit() = 0;
  // The status word stored for the task ("Started", "OK", "Warn", ... "ExitedOK").
  virtual std::string Get() const = 0;
  virtual std::string Name() const = 0;
  virtual void Ok() = 0;
  // `cb` receives every new status word, under the state's lock: it must not report on it.
  virtual void Subscribe(std::function<void(const std::string&)> cb) = 0;
  // A pass that could not complete: reported as "Warn" with the message.
  virtual void Unfinished(const std::string& message) = 0;
  virtual void Warn(const std::string& message) = 0;
};

// Creates the state (status "Started"); a timeout above 0 starts its watchdog, which stores
// "Timeout" when no report came within the timeout.
std::shared_ptr<State> StartWithTimeout(const std::string& name, std::chrono::nanoseconds timeout);

// Ends a task's state on every way out of the scope: Exit on a normal return, "Error" then
// "Exited" when an exception created after the guard is propagating (the exception goes on).
//
//   auto state = checkin::StartWithTimeout("SendVarsToAPI", {});
//   checkin::ExitGuard exit_state(state);
class ExitGuard {
 public:
  explicit ExitGuard(std::shared_ptr<State> state);
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;
  // A report on a state that has already ended is a programming error (std::logic_error).
  ~ExitGuard() noexcept(false);

 private:
  std::shared_ptr<State> state_;
  int uncaught_;
};

}  // namespace om::checkin
