#pragma once
// Telemetry samples: the named numeric points of one host and one second, as the producers hand them
// to the aggregator sender, and their flattened form, the observations.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "host/ts.h"

namespace qv::telemetry {

// The point types the producers use. The senders only carry them (the plain protocol also formats
// them); any other letter is a programming error there.
inline constexpr char kTypeCount = 'c';     // a count for the interval of the sample
inline constexpr char kTypeTotal = 'd';     // a running total since the agent started
inline constexpr char kTypeGauge = 'g';     // a current level
inline constexpr char kTypeDuration = 't';  // a duration in nanoseconds

// One point of a sample. `Name` equals its key in Sample::Points.
struct Specimen {
  std::string Name;
  double Value = 0;
  char Type = 0;
};

// One point flattened with its sample's host and time. `Rate` is always 0 for observations made from
// a sample.
struct Observation {
  std::uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  char Type = 0;
  host::Ts Timestamp;
  double Rate = 0;
};

// A batch of points for one host and one Unix second. Once put on the sample queue it belongs to the
// sender: a producer builds a fresh sample for every put and never touches one it handed over.
struct Sample {
  std::uint64_t Host = 0;
  host::Ts Timestamp;
  std::unordered_map<std::string, Specimen> Points;

  // Sets the point `name`, replacing a point of that name.
  void Set(const std::string& name, double value, char type) {
    Points.insert_or_assign(name, Specimen{name, value, type});
  }

  // One observation per point, in no fixed order, each with the sample's host and time stamp.
  std::vector<Observation> GetObservations() const;
};

// The queue from the producers to the aggregator sender (capacity kSampleQueueCapacity); producers
// block while it is full. Closing it is the signal for the sender to flush and end.
using SampleQueue = Chan<Sample>;
inline constexpr std::size_t kSampleQueueCapacity = 400;

}  // namespace qv::telemetry
