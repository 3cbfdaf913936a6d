/*
 * Runs a loop that waits on two sources, queued variable maps and ticker ticks, and lets one
 * VarSender react to each. A map is merged into the pending batch and arms the subscription; a
 * tick sends the batch and, on success, pauses the subscription again. The sender takes no lock
 * and relies on its handlers being called one at a time. The loop ends when a handler reports that
 * the sender is done, or when the tick stream ends.
 */
#include "agents/common/sendstuff/vars.h"

#include <random>

#include "core/chan/select.h"
#include "log/log.h"

namespace om::sendstuff {
namespace internal {
namespace {

constexpr const char* kName = "SendVarsToAPI";

int DrawSpread() {
  // One generator per thread, seeded on first use, so drawing needs no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 599)(rng);
}

}  // namespace

VarSender::VarSender(VariablesReporter& client, uint64_t host_id, polytick::Ticker& ticker,
                     std::function<int()> draw)
    : client_(client),
      host_id_(host_id),
      draw_(draw ? std::move(draw) : std::function<int()>(DrawSpread)),
      state_(checkin::StartWithTimeout(kName, {})),
      exit_state_(state_),
      unsubscribe_{ticker.Subscribe(state_->Name())} {
  unsubscribe_.subs->SetPeriod(0, 0);  // paused while nothing is pending
  ticks_ = &unsubscribe_.subs->C();
}

VarSender::~VarSender() noexcept(false) = default;

void VarSender::OnVars(const api::StringMap& vars) {
  for (const auto& [name, value] : vars) pending_[name] = value;
  // An empty map changes nothing, so it must not move the send. After ten changes without a send
  // attempt the schedule stays put, so a steady stream cannot postpone it forever.
  if (vars.empty() || burst_ >= 10) return;
  if (burst_ == 9 && !hammered_) {
    if (pending_.size() < 50) {
      log::Printf("SendVarsToAPI hammered by %v", pending_);
    } else {
      log::Printf("SendVarsToAPI hammered by %d vars", pending_.size());
    }
    hammered_ = true;
  }
  // The next tick on the 5th base tick from now, then every p + 300.
  const int p = draw_();
  // With p = 0 this is (300, 295): 5 base ticks remain, then 300 between retries.
  unsubscribe_.subs->SetPeriod(p + 300, p + 295);
  ++burst_;
}

bool VarSender::OnQueueClosed() {
  queue_open_ = false;
  return pending_.empty();
}

bool VarSender::OnTick() {
  if (!pending_.empty()) {
    log::Printf("sending %d variables to API", pending_.size());
    auto [resp, err] = client_.ReportVariables(host_id_, pending_);
    if (err || (resp && resp->http.status_code != 200)) {
      // Keep the batch and the period: the next tick, or a new change, retries.
      state_->Error("");
      if (err) {
        log::Warnln("error sending variables:", err);
      } else {
        log::Warnln("error sending variables:", resp->http.status_code, resp->http.status);
      }
      // Lets changes that arrive after a failure move the retry again.
      burst_ = 0;
      return false;
    }
  }
  unsubscribe_.subs->SetPeriod(0, 0);
  state_->Ok();
  pending_.clear();
  if (!queue_open_) return true;
  burst_ = 0;
  return false;
}

void VarSender::OnTicksEnded() {
  if (!pending_.empty()) {
    log::Warnln("exiting SendVarsToAPI with", pending_.size(), "unsent variables");
  }
}

void SendVarsToAPI(chan::Queue<api::StringMap>& vars, VariablesReporter& client, uint64_t host_id,
                   polytick::Ticker& ticker, Options options) {
  VarSender sender(client, host_id, ticker, std::move(options.draw));
  bool done = false;
  while (!done) {
    chan::Select sel;
    // A closed queue would be ready at every wait, so it is left out and only ticks are awaited.
    if (sender.queue_open()) {
      sel.Recv(vars, [&](std::optional<api::StringMap> m) {
        if (m) {
          sender.OnVars(*m);
        } else {
          done = sender.OnQueueClosed();
        }
      });
    }
    sel.Recv(sender.Ticks(), [&](std::optional<polytick::TimePoint> t) {
      if (t) {
        done = sender.OnTick();
      } else {
        sender.OnTicksEnded();
        done = true;
      }
    });
    sel.Wait();
    if (options.after_step) options.after_step();
  }
}

}  // namespace internal

void SendVarsToAPI(chan::Queue<api::StringMap>& vars, VariablesReporter& client, uint64_t host_id,
                   polytick::Ticker& ticker) {
  internal::SendVarsToAPI(vars, client, host_id, ticker, {});
}

}  // namespace om::sendstuff
