/*
 * Implements the handle through which a task reports its health, with an optional watchdog thread.
 * Reports pass through SetState, which stores the word with Update, refreshes the time the
 * watchdog measures from and calls the subscriber, all under the state's lock. The watchdog sleeps
 * without that lock and stores "Timeout" when reports stop. Exit or destruction fires a signal
 * that wakes it, and ExitGuard makes sure the end is reported when a scope is left.
 */
#include "agents/checkin/state.h"

#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "agents/checkin/checkin.h"
#include "core/chan/queue.h"
#include "core/sync/mutex.h"
#include "log/log.h"

namespace om::checkin {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

class CheckinState : public State {
 public:
  CheckinState(std::string name, std::shared_ptr<Clock> clock)
      : name_(std::move(name)), clock_(std::move(clock)), uncaught_(std::uncaught_exceptions()) {}

  // The thread uses this object's members, so it is woken and joined before they go away.
  ~CheckinState() override {
    wake_.Fire();
    if (watchdog_.joinable()) watchdog_.join();
  }

  // Starts the watchdog; called once, before the state is handed out.
  void StartWatchdog(std::chrono::nanoseconds timeout) {
    {
      MutexLock lock(&mu_);
      // Set before the thread starts, because Manage dereferences it without a check.
      last_ts_ = clock_->Now();
    }
    watchdog_ = std::thread([this, timeout] { Manage(timeout); });
  }

  void CondOk(bool ok) override {
    if (ok) Ok();
  }
  void Error(const std::string& message) override { SetState("Error", message); }
  // More exceptions in flight than at creation means the task is unwinding: 0 then and 1 now
  // counts as failing, 1 and 1 does not.
  void Exit() override { ExitAs(std::uncaught_exceptions() > uncaught_); }
  std::string Get() const override { return internal::StoredStatus(name_); }
  std::string Name() const override { return name_; }
  void Ok() override { SetState("OK", ""); }
  void Subscribe(std::function<void(const std::string&)> cb) override {
    MutexLock lock(&mu_);
    cb_ = std::move(cb);
  }
  void Unfinished(const std::string& message) override { SetState("Warn", message); }
  void Warn(const std::string& message) override { SetState("Warn", message); }

  // "Error" goes first so that Update finds it stored and leaves "Exited" unmapped.
  void ExitAs(bool failing) {
    if (failing) SetState("Error", "");
    SetState("Exited", "");
  }

 private:
  void SetState(const std::string& word, const std::string& message) {
    MutexLock lock(&mu_);
    // Thrown before Update, so the final word in the registry stays as it was.
    if (exited_) throw std::logic_error("checkin " + word + " for exited " + name_);
    const std::string stored = Update(name_, word, message);
    if (last_ts_) last_ts_ = clock_->Now();
    if (word == "Exited") {
      exited_ = true;
      wake_.Fire();
    }
    if (cb_) cb_(stored);
  }

  // The watchdog: stores "Timeout" once per lapse without reports and warns at most once a
  // minute while the lapse lasts.
  void Manage(std::chrono::nanoseconds timeout) {
    std::chrono::nanoseconds wait = timeout;
    std::optional<TimePoint> last_warning;
    bool timed_out_before = false;
    MutexLock lock(&mu_);
    while (!exited_) {
      // Released for the sleep; otherwise every report would block until the watchdog woke.
      lock.Unlock();
      clock_->Sleep(wait, wake_);
      lock.Lock();
      // On destruction without Exit `exited_` is still false, so the signal has to be checked too.
      if (exited_ || wake_.Fired()) break;
      const TimePoint now = clock_->Now();
      const auto elapsed = now - *last_ts_;
      const bool timed_out = elapsed >= timeout;
      if (timed_out) {
        if (!timed_out_before) {
          const std::string stored = Update(name_, "Timeout", "");
          if (cb_) cb_(stored);
        }
        // A report doesn't reset `last_warning`: after a warning at 1070, a new lapse at 1085
        // stores "Timeout" but logs nothing.
        if (!last_warning || now - *last_warning >= std::chrono::seconds(60)) {
          log::Warnln("checkin timeout for", name_);
          last_warning = now;
        }
        wait = timeout;
      } else {
        // Sleeps for the rest of the allowance: with a 10 s timeout, a report at 1075 and a
        // wake-up at 1080, 5 s remain.
        wait = timeout - elapsed;
      }
      timed_out_before = timed_out;
    }
  }

  const std::string name_;
  const std::shared_ptr<Clock> clock_;
  const int uncaught_;  // exceptions in flight when the task's state was made
  mutable Mutex mu_;
  std::optional<TimePoint> last_ts_ GUARDED_BY(mu_);  // set only for a state with a watchdog
  std::function<void(const std::string&)> cb_ GUARDED_BY(mu_);
  bool exited_ GUARDED_BY(mu_) = false;
  chan::Signal wake_;  // ends the watchdog's sleep on exit and on destruction
  std::thread watchdog_;
};

}  // namespace

std::shared_ptr<State> StartWithTimeout(const std::string& name, std::chrono::nanoseconds timeout) {
  log::Debugln("checkin start for", name);
  auto state = std::make_shared<CheckinState>(name, internal::CurrentClock());
  // Stored before the watchdog starts, so "Started" can't overwrite a "Timeout".
  Update(name, "Started", "");
  if (timeout > std::chrono::nanoseconds::zero()) state->StartWatchdog(timeout);
  return state;
}

ExitGuard::ExitGuard(std::shared_ptr<State> state)
    : state_(std::move(state)), uncaught_(std::uncaught_exceptions()) {}

ExitGuard::~ExitGuard() noexcept(false) {
  if (!state_) return;
  const bool failing = std::uncaught_exceptions() > uncaught_;
  // Exit would compare with the count taken when the state was made; ExitAs lets the guard's own,
  // later count decide.
  if (auto* own = dynamic_cast<CheckinState*>(state_.get())) {
    own->ExitAs(failing);
    return;
  }
  if (failing) state_->Error("");
  state_->Exit();
}

}  // namespace om::checkin
