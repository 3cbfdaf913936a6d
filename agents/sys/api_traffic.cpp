/*
 * Turns each tick into one telemetry sample: running totals and per-key bytes go in as
 * distributions, growth as counters, then the sample is sent and the state marked Ok. The loop
 * ends when the tick queue yields nothing.
 */
#include "agents/sys/api_traffic.h"

#include "core/telemetry/scrub.h"
#include "core/ts/ts.h"

namespace om::sys {

void GetApiTraffic(SampleQueue& samples, uint64_t host, const std::string& name,
                   polytick::TickQueue& ticks, checkin::State& state, const StatsFn& stats) {
  const std::string prefix = "agents." + telemetry::ScrubMetricNameComponent(name) + ".api.";
  uint64_t last_requests = 0;
  uint64_t last_bytes = 0;
  while (auto t = ticks.Recv()) {
    const api::Stats st = stats();
    telemetry::Sample s{host, ts::FromTime(*t), {}};
    s.Put(prefix + "total.req_count", static_cast<double>(st.requests), telemetry::kDistribution);
    s.Put(prefix + "total.bytes_sent", static_cast<double>(st.bytes), telemetry::kDistribution);
    // Compared before subtracting because the values are unsigned: 400 after 500 would wrap to a
    // huge increase. The mark stays at 500, so a later 501 counts as 1.
    if (st.bytes > last_bytes) {
      s.Put("agents.all.api.total.bytes_sent", static_cast<double>(st.bytes - last_bytes),
            telemetry::kCounter);
      last_bytes = st.bytes;
    }
    if (st.requests > last_requests) {
      s.Put("agents.all.api.total.req_count", static_cast<double>(st.requests - last_requests),
            telemetry::kCounter);
      last_requests = st.requests;
    }
    for (const auto& [key, bytes] : st.bytes_by_key) {
      s.Put(prefix + telemetry::ScrubMetricNameComponent(key) + ".bytes_sent",
            static_cast<double>(bytes), telemetry::kDistribution);
    }
    samples.Send(std::move(s));
    state.Ok();
  }
}

}  // namespace om::sys
