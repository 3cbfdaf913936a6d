// Reports the traffic of the service API client once a tick: running totals of requests and bytes
// sent (overall and per resource key), and the increases since the last report.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agents/checkin/state.h"
#include "api-client/client.h"
#include "core/chan/queue.h"
#include "core/polytick/ticker.h"
#include "core/telemetry/sample.h"

namespace om::sys {

using SampleQueue = chan::Queue<telemetry::Sample>;
using StatsFn = std::function<api::Stats()>;

// Task name, on the shared ticker and in the check-in.
inline constexpr const char* kApiTrafficName = "GetApiTraffic";

// For each tick t until the tick queue ends: one sample stamped with t's second, holding
//   agents.<agent>.api.total.req_count   'd'  total requests
//   agents.<agent>.api.total.bytes_sent  'd'  total bytes sent
//   agents.all.api.total.bytes_sent      'c'  increase since the last report, only when it grew
//   agents.all.api.total.req_count       'c'  increase since the last report, only when it grew
//   agents.<agent>.api.<key>.bytes_sent  'd'  bytes sent for each resource key
// (<agent> and <key> scrubbed into metric-name components); then the state is marked Ok. Waits
// while the sample queue is full. Reads the statistics of every API client (api::GetStats).
void GetApiTraffic(SampleQueue& samples, uint64_t host, const std::string& name,
                   polytick::TickQueue& ticks, checkin::State& state);

// The same with the statistics taken from `stats`.
void GetApiTraffic(SampleQueue& samples, uint64_t host, const std::string& name,
                   polytick::TickQueue& ticks, checkin::State& state, const StatsFn& stats);

}  // namespace om::sys
