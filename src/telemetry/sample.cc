/*
 * Flattens a sample's points into observations that carry its host and time stamp, with rate 0.
 */
#include "telemetry/sample.h"

namespace qv::telemetry {

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (const auto& [name, point] : Points)
    out.push_back(Observation{Host, name, point.Value, point.Type, Timestamp, 0});
  return out;
}

}  // namespace qv::telemetry
