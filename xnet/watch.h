// One request's watch: the time limits that end a request by closing its connection (the overall
// limit and the limit of each phase), and what the request thread needs to know afterwards about
// which one fired. Private to the transport's sources.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "core/sync/mutex.h"
#include "xnet/http.h"
#include "xnet/proxy/conn.h"
#include "xnet/timers.h"

namespace om::xnet::internal {

using Clock = std::chrono::steady_clock;

enum class Fired { kNone, kOverall, kHandshake, kHeaders, kConnect };

class Watch {
 public:
  // The connection a firing limit closes; null when there is none. Closed at once when a limit
  // has already fired.
  void Register(proxy::Conn* c) {
    MutexLock lock(&mu_);
    conn_ = c;
    if (c && fired_ != Fired::kNone) Abort(c);
  }
  void Arm(Fired phase) {
    MutexLock lock(&mu_);
    armed_ = phase;
  }
  void Disarm() {
    MutexLock lock(&mu_);
    armed_ = Fired::kNone;
  }
  // A phase limit: ends the request when that phase is still running.
  void FirePhase(Fired phase) {
    MutexLock lock(&mu_);
    if (done_ || fired_ != Fired::kNone || armed_ != phase) return;
    fired_ = phase;
    if (conn_) Abort(conn_);
  }
  // The overall limit, in two steps so that the cancellation can be logged around the close.
  bool ClaimOverall() {
    MutexLock lock(&mu_);
    if (done_ || fired_ != Fired::kNone) return false;
    fired_ = Fired::kOverall;
    return true;
  }
  void CloseConn() {
    MutexLock lock(&mu_);
    if (conn_) Abort(conn_);
  }
  // The overall limit's cancellation has begun: its first line is written and the connection,
  // if any, closed. The request thread waits for this before it writes the closing line, which
  // only it can write truthfully, once the request has really ended (a dial or a name lookup
  // under way ends by the deadline, not by the close).
  void CancelStarted(Clock::time_point at) {
    {
      MutexLock lock(&mu_);
      cancel_started_ = at;
    }
    cancel_cv_.notify_all();
  }
  Clock::time_point WaitCancelStarted() {
    MutexLock lock(&mu_);
    lock.Wait(cancel_cv_, [this]() REQUIRES(mu_) { return cancel_started_.has_value(); });
    return *cancel_started_;
  }
  void SetReadingBody() {
    MutexLock lock(&mu_);
    reading_body_ = true;
  }
  bool reading_body() {
    MutexLock lock(&mu_);
    return reading_body_;
  }
  Fired fired() {
    MutexLock lock(&mu_);
    return fired_;
  }
  // Ends the watch: nothing fires any more.
  Fired Finish() {
    MutexLock lock(&mu_);
    done_ = true;
    conn_ = nullptr;
    return fired_;
  }

 private:
  // Ends the request under way by closing its connection: its own read or write then fails and
  // the limit is reported from there, so the close's own error has nothing to add.
  static void Abort(proxy::Conn* c) { (void)c->Close(); }

  Mutex mu_;
  proxy::Conn* conn_ GUARDED_BY(mu_) = nullptr;
  Fired armed_ GUARDED_BY(mu_) = Fired::kNone;
  Fired fired_ GUARDED_BY(mu_) = Fired::kNone;
  bool done_ GUARDED_BY(mu_) = false;
  bool reading_body_ GUARDED_BY(mu_) = false;
  std::optional<Clock::time_point> cancel_started_ GUARDED_BY(mu_);
  std::condition_variable cancel_cv_;
};

// Arms a phase limit for the life of the object.
class PhaseLimit {
 public:
  PhaseLimit(const std::shared_ptr<Watch>& watch, Fired phase, Duration limit) : watch_(watch) {
    if (limit <= Duration::zero()) return;
    watch->Arm(phase);
    id_ = Timers::Shared().AfterFunc(limit, [watch, phase] { watch->FirePhase(phase); });
  }
  ~PhaseLimit() {
    if (id_ == 0) return;
    Timers::Shared().Stop(id_);
    watch_->Disarm();
  }
  PhaseLimit(const PhaseLimit&) = delete;
  PhaseLimit& operator=(const PhaseLimit&) = delete;

 private:
  std::shared_ptr<Watch> watch_;
  Timers::Id id_ = 0;
};

}  // namespace om::xnet::internal
