// The aggregator sending task: picks the first usable address of the configured list, then runs
// the plain or binary sender on it until the sample queue has been closed and drained.
//
// The address list is tried in order. An address whose client cannot be made, or whose zero-byte
// probe write fails, is tried again every 300 ms until 4 seconds have passed since the task began
// (one budget for the whole list; once spent, each remaining address gets one attempt). An address
// refused as an unsupported socket type is passed over at once. With no usable address the process
// ends with "No valid aggregator URIs".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/checkin/state.h"
#include "core/aggregator/sender.h"

namespace om::aggchooser {

// Name of the task's health state.
inline constexpr const char* kStateName = "aggregator.SendToAggregator";

struct Options {
  // Makes the task's health state; when empty no state is kept.
  std::function<std::shared_ptr<checkin::State>(const std::string& name)> start_state;
  std::chrono::nanoseconds budget = std::chrono::seconds(4);
  std::chrono::nanoseconds retry_wait = std::chrono::milliseconds(300);
  aggregator::SenderOptions sender;
};

// The task as the agent runs it: health state from checkin::StartWithTimeout(kStateName, 0).
// `exit` receives the token 1 when the sender has finished.
void SendToAggregator(const std::vector<std::string>& addrs, bool binary, const std::string& name,
                      aggregator::SampleQueue& samples, aggregator::ExitSignal* exit);

void SendToAggregator(const std::vector<std::string>& addrs, bool binary, const std::string& name,
                      aggregator::SampleQueue& samples, aggregator::ExitSignal* exit,
                      const Options& opts);

}  // namespace om::aggchooser
