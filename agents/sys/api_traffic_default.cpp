// The production source of the traffic statistics, kept apart so that the reporter can be linked
// without the API client.
#include "agents/sys/api_traffic.h"

namespace om::sys {

void GetApiTraffic(SampleQueue& samples, uint64_t host, const std::string& name,
                   polytick::TickQueue& ticks, checkin::State& state) {
  GetApiTraffic(samples, host, name, ticks, state, [] { return api::GetStats(); });
}

}  // namespace om::sys
