#include "agents/sys/missed_ticks.h"

#include "core/chan/select.h"
#include "core/telemetry/scrub.h"
#include "core/ts/ts.h"

namespace om::sys {

void GetMissedMultiticks(SampleQueue& samples, uint64_t host, const std::string& name,
                         std::vector<std::shared_ptr<polytick::Ticker>> tickers,
                         const MissedTicksOptions& opts) {
  const std::string prefix = "agents." + telemetry::ScrubMetricNameComponent(name) + ".";
  struct Seen {
    int64_t dropped = 0;
    bool stopped = false;
  };
  std::vector<Seen> seen(tickers.size());
  std::size_t running = tickers.size();
  if (running == 0) return;

  std::function<std::chrono::system_clock::time_point()> wall_now = opts.now;
  if (!wall_now) wall_now = [] { return std::chrono::system_clock::now(); };
  // True when every ticker not yet seen stopped has stopped now: the next tick would end the task
  // without a sample, so the task ends at once instead.
  auto all_stopped = [&] {
    for (std::size_t i = 0; i < tickers.size(); ++i) {
      if (!seen[i].stopped && !tickers[i]->Stopped()) return false;
    }
    return true;
  };
  // The timer is a deadline of this loop: it stops on every way out. The wait also wakes on the
  // stop of a ticker still running, so that a stopping agent does not wait out the period.
  auto next = chan::Clock::now() + opts.period;
  for (;;) {
    std::chrono::system_clock::time_point t;
    if (opts.ticks) {
      auto tick = opts.ticks->Recv();
      if (!tick) return;
      t = *tick;
    } else {
      if (all_stopped()) return;
      chan::Select wait;
      for (std::size_t i = 0; i < tickers.size(); ++i) {
        // A stopped ticker's signal stays ready; the next tick counts it as stopped.
        if (seen[i].stopped || tickers[i]->Stopped()) continue;
        wait.Recv(tickers[i]->StopCh(), [](std::optional<chan::Unit>) {});
      }
      if (wait.Until(next).Wait() >= 0) continue;  // a ticker stopped: look again
      const auto now = chan::Clock::now();
      while (next <= now) next += opts.period;
      t = wall_now();
    }

    telemetry::Sample s{host, ts::FromTime(t), {}};
    int64_t sum = 0;
    for (std::size_t i = 0; i < tickers.size(); ++i) {
      polytick::Ticker& tk = *tickers[i];
      const int64_t d = tk.Dropped();
      sum += d;
      if (seen[i].stopped) continue;
      if (tk.Stopped()) {
        seen[i].stopped = true;
        if (running == 1) return;
        --running;
      }
      if (d != seen[i].dropped) {
        seen[i].dropped = d;
        for (const auto& [key, count] : tk.DroppedDetails()) {
          if (count == 0 || key == "ticker") continue;
          std::string part = telemetry::ScrubMetricNameComponent(key);
          if (part.empty()) continue;
          s.Put(prefix + part + ".dropped_ticks", static_cast<double>(count), telemetry::kGauge);
        }
      }
    }
    s.Put(prefix + "dropped_ticks", static_cast<double>(sum), telemetry::kCounter);
    samples.Send(std::move(s));
  }
}

}  // namespace om::sys
