/*
 * Flattens a sample's points into the caller's vector, reserving the room up front so the loop
 * appends without reallocating.
 */
#include "core/telemetry/sample.h"

namespace om::telemetry {

void AppendObservations(const Sample& sample, std::vector<Observation>& out) {
  out.reserve(out.size() + sample.Points.size());
  for (const auto& [key, sp] : sample.Points) {
    out.push_back(Observation{sample.Host, sp.Name, sp.Value, sp.Type, sample.Timestamp, 0});
  }
}

}  // namespace om::telemetry
