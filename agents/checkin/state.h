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

class State {
 public:
  virtual ~State() = default;
  virtual void CondOk(bool ok) = 0;
  virtual void Error(const std::string& message) = 0;
  // Reports the end: "Exited" (mapped by the stored status), or "Error" then "Exited" when called
  // while an exception propagates through the task (see ExitGuard).
  virtual void Exit() = 0;
  virtual std::string Get() const = 0;
  virtual std::string Name() const = 0;
  virtual void Ok() = 0;
  virtual void Subscribe(std::function<void(const std::string&)> cb) = 0;
  virtual void Unfinished(const std::string& message) = 0;
  virtual void Warn(const std::string& message) = 0;
};

// Creates the state (status "Started"); a timeout above 0 starts its watchdog.
std::shared_ptr<State> StartWithTimeout(const std::string& name, std::chrono::nanoseconds timeout);

}  // namespace om::checkin
