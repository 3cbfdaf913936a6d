/*
 * Hands clock ticks to named subscribers, each with its own queue, period and loss count. A clock
 * thread, or the caller of Tick on a manual ticker, drives FanOut, which replaces a tick nobody
 * took with the newer one and may close a subscriber that loses too many. One lock, the ticker's,
 * guards the subscribers' state as well. Stop fires the stop signal and the queues are then
 * closed, but the finish signal waits until no subscription is left registered.
 */
#include "core/polytick/ticker.h"

#include <bit>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/chan/select.h"
#include "core/sync/mutex.h"
#include "core/textfmt/format.h"

namespace om::polytick {
namespace {

// The outcomes of the last 32 deliveries, newest in bit 0 (1: the previous tick had been taken).
struct MovingAverage {
  uint32_t val = 0;
  uint32_t samples = 0;  // saturates at 31
  // Divides by the full 32 whatever `samples` says, so the result means something only once the
  // window has filled: 16 ones give 50, and 31 give 96 after rounding down.
  uint32_t PercentSuccess() const { return static_cast<uint32_t>(std::popcount(val)) * 100 / 32; }
};

class TickerImpl;

class SubscriberImpl : public Subscriber {
 public:
  SubscriberImpl(std::weak_ptr<TickerImpl> owner, std::string name, int64_t dropped)
      : ch_(1), owner_(std::move(owner)), name_(std::move(name)), dropped_(dropped) {}

  TickQueue& C() override;
  std::string Name() const override { return name_; }
  void Nuke() override;
  void NukeOnDroppedRate(int min_success_pct) override;
  bool NukedByDroppedRate() const override;
  void SetPeriod(int period, int phase) override;
  void Unsubscribe() override;

 private:
  friend class TickerImpl;

  // Everything below the queue is guarded by the owner's lock.
  void CloseLocked() {
    if (ch_closed_) return;
    ch_closed_ = true;
    ch_.Close();
  }

  TickQueue ch_;
  const std::weak_ptr<TickerImpl> owner_;
  const std::string name_;
  // Set by the first call of C(); until then FanOut passes the subscriber by, so no loss is
  // counted before anyone asks for the queue.
  bool started_ = false;
  bool ch_closed_ = false;
  bool unsubscribed_ = false;
  bool nuked_by_lost_ticks_ = false;
  // Set by a lost tick and cleared by a taken one, so a run of losses enters the average as a
  // single zero.
  bool last_tick_lost_ = false;
  int64_t dropped_ = 0;
  int64_t period_ = 1;
  // Ticks still to pass over before the next delivery. A negative count only moves further from
  // zero, which is how a period of 0 silences the subscriber.
  int64_t ticks_to_skip_ = 0;
  int min_success_pct_ = 0;
  // Null until a positive rate is first asked for; FanOut dereferences it only while
  // min_success_pct_ is above 0.
  std::unique_ptr<MovingAverage> success_pct_;
};

class TickerImpl : public ManualTicker, public std::enable_shared_from_this<TickerImpl> {
 public:
  TickerImpl() = default;
  ~TickerImpl() override {
    // Stop wakes the clock and the watchers; they are joined without the lock held because they
    // may need it on their way out.
    Stop();
    if (clock_.joinable()) clock_.join();
    for (auto& w : watchers_) w.join();
  }

  void StartClock(Duration period, Duration offset) {
    has_clock_ = true;
    clock_ = std::thread([this, period, offset] { RunClock(period, offset); });
  }

  int64_t Dropped() const override {
    MutexLock lock(&mu_);
    return dropped_;
  }

  std::map<std::string, int64_t> DroppedDetails() const override {
    MutexLock lock(&mu_);
    std::map<std::string, int64_t> out;
    for (const auto& [name, s] : subscribers_) out[name] = s->dropped_;
    out["ticker"] = dropped_;
    return out;
  }

  std::shared_ptr<Subscriber> Subscribe(const std::string& name) override {
    return Register(name, false);
  }
  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) override {
    return Register(name, true);
  }

  chan::Signal& FinishCh() override {
    MutexLock lock(&mu_);
    return finish_ch_;
  }

  bool IsSubscribed(const std::string& name) const override {
    MutexLock lock(&mu_);
    return subscribers_.count(name) != 0;
  }

  void Stop() override {
    MutexLock lock(&mu_);
    if (stop_ch_closed_) return;
    stop_ch_closed_ = true;
    stop_ch_.Fire();
    clock_running_ = false;
    // Without a clock task nobody else ends the subscribers' queues.
    if (!has_clock_) CloseAllLocked();
    MaybeFinishLocked();
  }

  chan::Signal& StopCh() override { return stop_ch_; }

  bool Stopped() const override {
    MutexLock lock(&mu_);
    return stop_ch_closed_;
  }

  std::string String() const override {
    MutexLock lock(&mu_);
    std::string subs;
    for (const auto& [name, s] : subscribers_) {  // std::map: ascending byte order
      if (!subs.empty()) subs += ",";
      subs += fmt::Sprintf("%s(chClosed:%v)", name, s->ch_closed_);
    }
    return fmt::Sprintf(
        "polytick.ticker{subscribers:{%s}, stopChClosed:%v, finishChClosed:%v, dropped:%v}", subs,
        stop_ch_closed_, finish_ch_closed_, dropped_);
  }

  // Each call on a running ticker adds a thread that waits for `cancel` or the stop signal. The
  // thread holds `cancel` by reference, so the signal must outlive that wait. The same ticker is
  // returned, not a copy.
  std::shared_ptr<Ticker> WithContext(chan::Signal& cancel) override {
    MutexLock lock(&mu_);
    if (!stop_ch_closed_) {
      watchers_.emplace_back([this, &cancel] {
        bool cancelled = false;
        chan::Select()
            .Recv(cancel, [&](std::optional<chan::Unit>) { cancelled = true; })
            .Recv(stop_ch_, [](std::optional<chan::Unit>) {})
            .Wait();
        if (cancelled) Stop();
      });
    }
    return shared_from_this();
  }

  void Tick(TimePoint t) override { FanOut(t); }

  // Called by subscribers.
  void UnsubscribeLocked(SubscriberImpl* s) REQUIRES(mu_) {
    if (!s->unsubscribed_) {
      s->unsubscribed_ = true;
      // A newer subscription of the same name may have replaced this one after its queue had
      // already been closed; that entry is not ours to remove.
      if (auto it = subscribers_.find(s->name_);
          it != subscribers_.end() && it->second.get() == s) {
        subscribers_.erase(it);
      }
    }
    s->CloseLocked();
    MaybeFinishLocked();
  }

  Mutex& mu() const RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  // A second subscription under a name takes over its place and loss count, and the old queue is
  // closed so that its reader sees the end.
  std::shared_ptr<Subscriber> Register(const std::string& name, bool dry) {
    MutexLock lock(&mu_);
    int64_t carried = 0;
    if (auto it = subscribers_.find(name); it != subscribers_.end()) {
      SubscriberImpl& old = *it->second;
      carried = old.dropped_;
      if (!old.ch_closed_) {
        old.CloseLocked();
        old.unsubscribed_ = true;
      }
    }
    auto s = std::make_shared<SubscriberImpl>(weak_from_this(), name, carried);
    if (stop_ch_closed_ || dry) s->CloseLocked();
    subscribers_[name] = s;
    return s;
  }

  void FanOut(TimePoint t) {
    MutexLock lock(&mu_);
    for (auto& [name, sp] : subscribers_) {
      SubscriberImpl& s = *sp;
      if (!s.started_ || s.ch_closed_) continue;
      if (s.ticks_to_skip_ != 0) {
        --s.ticks_to_skip_;
        continue;
      }
      s.ticks_to_skip_ = s.period_ - 1;
      TimePoint unread;
      // A tick still in the queue was never read. Taking it out makes room for the new one, so a
      // slow reader finds the latest time rather than a stale one.
      if (s.ch_.TryRecv(unread) == chan::RecvStatus::kValue) {
        ++s.dropped_;
        ++dropped_;
        if (s.min_success_pct_ > 0 && !s.last_tick_lost_) {
          s.last_tick_lost_ = true;
          MovingAverage& avg = *s.success_pct_;
          // Read before this outcome is added: 31 earlier ones and this one make the 32 that
          // PercentSuccess divides by. With a minimum of 50, 15 ones give 46 and close the queue,
          // while 16 give 50 and keep it open.
          const bool full = avg.samples >= 31;
          avg.val <<= 1;
          if (avg.samples < 31) ++avg.samples;
          if (full && avg.PercentSuccess() < static_cast<uint32_t>(s.min_success_pct_)) {
            s.nuked_by_lost_ticks_ = true;
            s.CloseLocked();
            continue;
          }
        }
      } else if (s.min_success_pct_ > 0) {
        s.last_tick_lost_ = false;
        MovingAverage& avg = *s.success_pct_;
        avg.val = avg.val * 2 + 1;
        if (avg.samples < 31) ++avg.samples;
      }
      s.ch_.TrySend(t);
    }
  }

  void CloseAllLocked() REQUIRES(mu_) {
    for (auto& [name, s] : subscribers_) s->CloseLocked();
  }

  // Called after a stop and after each unsubscription, whichever comes last. Subscriptions that
  // are merely closed, dry ones included, stay in the map and hold the finish signal back until
  // they are unsubscribed.
  void MaybeFinishLocked() REQUIRES(mu_) {
    if (stop_ch_closed_ && !finish_ch_closed_ && subscribers_.empty()) {
      finish_ch_closed_ = true;
      finish_ch_.Fire();
    }
  }

  // An offset of zero or more first waits for that point of the wall clock's period and then ticks
  // at once; a negative one skips the wait, and the first tick comes after a whole period.
  void RunClock(Duration period, Duration offset) {
    const bool aligned = offset >= Duration::zero();
    if (aligned) {
      const int64_t now =
          std::chrono::duration_cast<Duration>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      const Duration wait = internal::AlignmentWait(now, period, offset);
      if (wait > Duration::zero()) stop_ch_.WaitUntil(chan::Clock::now() + wait);
    }
    {
      MutexLock lock(&mu_);
      if (stop_ch_closed_) {
        CloseAllLocked();
        return;
      }
      clock_running_ = true;
    }
    // The base clock keeps at most one tick: a late pass delivers once and skips what it missed.
    auto next = chan::Clock::now() + period;
    if (aligned) FanOut(std::chrono::system_clock::now());
    while (!stop_ch_.WaitUntil(next)) {
      const auto now = chan::Clock::now();
      // Stays on the original grid: with a period of 10, next at 100 and now at 125, it adds 10 *
      // (25 / 10 + 1) = 30 and gives 130.
      if (now >= next) next += period * ((now - next) / period + 1);
      FanOut(std::chrono::system_clock::now());
    }
    MutexLock lock(&mu_);
    CloseAllLocked();
  }

  // Also guards the subscribers' state, which the analysis cannot name from a subscriber (it
  // reaches this ticker through a weak pointer): those fields carry no marks.
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<SubscriberImpl>> subscribers_ GUARDED_BY(mu_);
  bool clock_running_ GUARDED_BY(mu_) = false;
  chan::Signal stop_ch_;
  chan::Signal finish_ch_;
  bool stop_ch_closed_ GUARDED_BY(mu_) = false;
  bool finish_ch_closed_ GUARDED_BY(mu_) = false;
  int64_t dropped_ GUARDED_BY(mu_) = 0;

  bool has_clock_ = false;  // set before the clock task starts, read-only afterwards
  std::thread clock_;
  std::vector<std::thread> watchers_ GUARDED_BY(mu_);
};

TickQueue& SubscriberImpl::C() {
  if (auto o = owner_.lock()) {
    MutexLock lock(&o->mu());
    started_ = true;
  }
  return ch_;
}

void SubscriberImpl::Nuke() {
  if (auto o = owner_.lock()) {
    MutexLock lock(&o->mu());
    CloseLocked();
  }
}

void SubscriberImpl::NukeOnDroppedRate(int min_success_pct) {
  if (auto o = owner_.lock()) {
    MutexLock lock(&o->mu());
    if (min_success_pct <= 0) {
      min_success_pct_ = 0;
      return;
    }
    min_success_pct_ = min_success_pct > 100 ? 100 : min_success_pct;
    if (!success_pct_) success_pct_ = std::make_unique<MovingAverage>();
  }
}

bool SubscriberImpl::NukedByDroppedRate() const {
  if (auto o = owner_.lock()) {
    MutexLock lock(&o->mu());
    return nuked_by_lost_ticks_;
  }
  return false;
}

void SubscriberImpl::SetPeriod(int period, int phase) {
  auto o = owner_.lock();
  if (!o) return;
  MutexLock lock(&o->mu());
  bool changed = false;
  if (period <= 0) {
    period_ = 0;
    ticks_to_skip_ = -1;
    changed = true;
  } else {
    changed = period_ != period;
    period_ = period;
    // Period 4 with phase 1 passes over 4 - 1 - 1 = 2 ticks and delivers the third; phase 3, or a
    // phase out of range, delivers the very next tick.
    ticks_to_skip_ = (phase >= 0 && phase < period) ? period - phase - 1 : 0;
  }
  // An unread tick of the old period is withdrawn without counting as lost, and a pending wait is
  // shortened by one tick in its place.
  if (changed && started_ && !ch_closed_) {
    TimePoint unread;
    if (ch_.TryRecv(unread) == chan::RecvStatus::kValue && ticks_to_skip_ > 0) --ticks_to_skip_;
  }
}

void SubscriberImpl::Unsubscribe() {
  auto o = owner_.lock();
  if (!o) {
    ch_.Close();
    return;
  }
  MutexLock lock(&o->mu());
  o->UnsubscribeLocked(this);
}

}  // namespace

namespace internal {
// Time until now_ns modulo the period equals the offset, for an offset from 0 to below the period.
// With period 60 and offset 15, a remainder of 10 waits 5, and one of 20 waits 60 + 15 - 20 = 55.
Duration AlignmentWait(int64_t now_ns, Duration period, Duration offset) {
  int64_t r = now_ns % period.count();
  if (r < 0) r += period.count();
  if (r == offset.count()) return Duration::zero();
  if (r < offset.count()) return Duration(offset.count() - r);
  return Duration(period.count() + offset.count() - r);
}
}  // namespace internal

std::shared_ptr<Ticker> New(Duration period, Duration offset) {
  // Refused before the clock starts, since AlignmentWait and RunClock divide by the period.
  if (period <= Duration::zero()) throw std::invalid_argument("polytick: non-positive period");
  auto t = std::make_shared<TickerImpl>();
  t->StartClock(period, offset);
  return t;
}

std::shared_ptr<ManualTicker> NewManual() { return std::make_shared<TickerImpl>(); }

}  // namespace om::polytick
