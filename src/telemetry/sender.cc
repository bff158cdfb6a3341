/*
 * Implements the sender statistics and their check-in mirroring, the agent's own point and the
 * reused observation buffer. Fill walks a sample's points, lets the agent point replace a producer
 * point of the same name, and counts over-long names in the statistics. Its add stores each
 * observation in a reused slot.
 */
#include "telemetry/sender.h"

#include "base/format.h"
#include "log/log.h"
#include "telemetry/binary_protocol.h"
#include "telemetry/metric_name.h"

namespace qv::telemetry {

void SenderStats::LogAndClear(std::string_view fn, std::string_view addr, bool exiting) {
  log::Printf("%s(%s)%s: cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d (last error: %v)", fn,
              addr, exiting ? " (exiting)" : "", metrics, bytes, writes, writeErrors, lastError);
  if (longNames > 0) {
    std::string_view last = lastLongName;
    log::Printf("%s(%s): left out %d points whose names exceed %d bytes (last: %q...)", fn, addr, longNames,
                kMaxBinNameLength, last.substr(0, 64));
  }
  // The check-in link, what it was last told and the fallback note survive the reset, so the entry
  // is told again only when the write outcome changes.
  State* const keep = checkin;
  const Told lastTold = told;
  std::string note = std::move(fallbackNote);
  *this = SenderStats{};
  checkin = keep;
  told = lastTold;
  fallbackNote = std::move(note);
}

void SenderStats::RecordWrite(const Error& err) {
  if (err) {
    ++writeErrors;
    lastError = err;
    // Only changes reach the check-in entry: fail, fail, ok calls Error once, then Ok (or Warn
    // with the note) once.
    if (checkin != nullptr && told != Told::kFailing) checkin->Error(err.Message());
    told = Told::kFailing;
  } else {
    if (checkin != nullptr && told != Told::kOk) {
      if (fallbackNote.empty()) {
        checkin->Ok();
      } else {
        checkin->Warn(fallbackNote);
      }
    }
    told = Told::kOk;
  }
}

AgentPoint::AgentPoint(std::string_view agentName) {
  if (!agentName.empty())
    name_ = Sprintf("agents.%s.metrics_sent.count", ScrubMetricNameComponent(agentName));
}

std::size_t AgentPoint::ObservationsOf(const Sample& s) const {
  if (s.Points.empty()) return 0;
  // A producer point under the agent's name is replaced, not added to, so it adds no observation.
  if (!Enabled() || s.Points.contains(name_)) return s.Points.size();
  return s.Points.size() + 1;
}

void ObservationBuffer::Fill(const Sample& s, const AgentPoint& agent, SenderStats& stats,
                             std::size_t maxName) {
  size_ = 0;
  if (s.Points.empty()) return;
  const bool addAgent = agent.Enabled();
  auto keep = [&](const std::string& name) {
    if (name.size() <= maxName) return true;
    ++stats.longNames;
    stats.lastLongName = name;
    return false;
  };
  for (const auto& [name, point] : s.Points) {
    // The agent point takes the place of a producer's point of the same name, as a map entry would.
    if (addAgent && name == agent.Name()) continue;
    if (keep(name)) add(s.Host, s.Timestamp, name, point.Value, point.Type);
  }
  if (addAgent && keep(agent.Name())) {
    // The value is the sample's full point count, a replaced or left-out point included. A
    // too-long agent name drops this point like any other.
    add(s.Host, s.Timestamp, agent.Name(), static_cast<double>(s.Points.size()), kTypeCount);
  }
}

void ObservationBuffer::add(std::uint64_t host, host::Ts ts, const std::string& name, double value,
                            char type) {
  // The vector grows only when every element is in use, and assign reuses the name string's
  // capacity.
  if (size_ == items_.size()) items_.emplace_back();
  Observation& o = items_[size_++];
  o.Host = host;
  o.Name.assign(name);
  o.Value = value;
  o.Type = type;
  o.Timestamp = ts;
  o.Rate = 0;
}

}  // namespace qv::telemetry
