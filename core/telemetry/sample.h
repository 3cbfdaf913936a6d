// The metric values that travel from the producing tasks to the aggregator sender, and their
// flattened form ready for encoding.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/ts/ts.h"

namespace om::telemetry {

// Unsigned 32-bit Unix seconds, UTC.
using Ts = ts::Ts;

// Type codes of a metric value; the aggregator agent interprets them.
inline constexpr uint8_t kCounter = 'c';
inline constexpr uint8_t kDistribution = 'd';
inline constexpr uint8_t kGauge = 'g';
inline constexpr uint8_t kTiming = 't';

// One metric value.
struct Specimen {
  std::string Name;  // full dot-separated metric name
  double Value = 0;
  uint8_t Type = 0;
};

// The metric values of one host at one second. The key of Points equals the Specimen's Name.
// Once a producer has queued a Sample it no longer touches it; the sender owns it and may add
// points.
struct Sample {
  uint64_t Host = 0;
  Ts Timestamp = 0;
  std::map<std::string, Specimen> Points;

  // Adds or replaces a point under its own name.
  void Put(const std::string& name, double value, uint8_t type) {
    Points.insert_or_assign(name, Specimen{name, value, type});
  }
};

// One metric value ready for encoding. Rate is never written by any encoding and stays 0.
struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
  Ts Timestamp = 0;
  double Rate = 0;
};

// Appends one Observation per point of the sample (host and time stamp from the sample), in the
// map's order. `out` is not cleared, so a caller can reuse its storage.
void AppendObservations(const Sample& sample, std::vector<Observation>& out);

}  // namespace om::telemetry
