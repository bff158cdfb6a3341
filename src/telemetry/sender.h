#pragma once
// What the three aggregator senders share: their options, their statistics and its log lines, the
// point they add about the agent itself, and the reused buffer of observations.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/checkin_state.h"
#include "base/clock.h"
#include "base/error.h"
#include "telemetry/sample.h"

namespace qv::telemetry {

inline constexpr std::chrono::minutes kStatsInterval{10};

struct SenderOptions {
  // Time of the statistics timer and of the packet sender's pacing; it must outlive the sender.
  Clock* clock = &Clock::Real();
  // The packet sender's pause before pacing starts. Absent (the agent): random below 29 ms, so that
  // the agents of many hosts do not send at the same instant. Tests fix it.
  std::optional<std::chrono::nanoseconds> pacingStartDelay;
  // The sender's check-in entry, which mirrors its writes (absent: none); it must outlive the sender.
  State* checkin = nullptr;
  // When not empty, a good write leaves the entry in the warning state with this text instead of OK
  // (a fallback address is in use).
  std::string fallbackNote;
  // The probe of an aggregator address (absent: the real one, ProbeAggregator).
  std::function<Error(const std::string& uri)> probe;
};

// The counters of one sender since its last statistics line. Owned by the sender's task.
struct SenderStats {
  std::int64_t metrics = 0;
  std::int64_t bytes = 0;
  std::int64_t writes = 0;
  std::int64_t writeErrors = 0;
  Error lastError;
  // Points left out of binary packets because their names exceed kMaxBinNameLength, and the last
  // such name.
  std::int64_t longNames = 0;
  std::string lastLongName;
  // Kept across LogAndClear: the check-in entry and what it was last told.
  State* checkin = nullptr;
  std::string fallbackNote;
  enum class Told : std::uint8_t { kNothing, kOk, kFailing } told = Told::kNothing;

  // One write's outcome: a failure is counted and becomes the last error. The check-in entry says
  // "Error" with it at the first failure, and OK at the first good write (again after failures).
  void RecordWrite(const Error& err);

  // Logs "<fn>(<addr>)[ (exiting)]: cntMetrics=...  cntBytes=...  cntWrites=...  cntWriteErrors=...
  // (last error: ...)" and, when points were left out for their names, a second line saying how many;
  // then clears every counter and the last error.
  void LogAndClear(std::string_view fn, std::string_view addr, bool exiting);
};

// The point each sender adds about the agent: "agents.<scrubbed agent name>.metrics_sent.count",
// type 'c', valued with the number of points the sample had. None when the agent name is empty.
class AgentPoint {
 public:
  explicit AgentPoint(std::string_view agentName);

  bool Enabled() const { return !name_.empty(); }
  const std::string& Name() const { return name_; }
  // The number of observations `s` makes with this point added (none for a sample without points).
  std::size_t ObservationsOf(const Sample& s) const;

 private:
  std::string name_;
};

// The observations of one sample at a time, in a buffer whose elements (and their name strings) are
// reused from sample to sample, so that a steady stream of samples allocates nothing here.
class ObservationBuffer {
 public:
  // Replaces the content by the observations of `s` plus the agent point (when `s` has points), with
  // the points whose names are longer than `maxName` bytes left out and counted in `stats`.
  void Fill(const Sample& s, const AgentPoint& agent, SenderStats& stats,
            std::size_t maxName = std::numeric_limits<std::size_t>::max());

  std::span<const Observation> View() const { return {items_.data(), size_}; }

 private:
  void add(std::uint64_t host, host::Ts ts, const std::string& name, double value, char type);

  std::vector<Observation> items_;  // size_ of them in use; the rest keep their capacity
  std::size_t size_ = 0;
};

}  // namespace qv::telemetry
