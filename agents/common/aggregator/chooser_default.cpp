// The task's production wiring, kept apart so that the chooser itself can be linked without the
// check-in component.
#include "agents/common/aggregator/chooser.h"

namespace om::aggchooser {

void SendToAggregator(const std::vector<std::string>& addrs, bool binary, const std::string& name,
                      aggregator::SampleQueue& samples, aggregator::ExitSignal* exit) {
  Options opts;
  opts.start_state = [](const std::string& state_name) {
    return checkin::StartWithTimeout(state_name, std::chrono::nanoseconds(0));
  };
  SendToAggregator(addrs, binary, name, samples, exit, opts);
}

}  // namespace om::aggchooser
