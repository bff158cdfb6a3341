/*
 * Builds per-tick samples stamped with the host and the tick's Unix second, and delivers them to
 * the stats queue or, in a dry run, to the debug log. It also wraps a task in its check-in entry
 * and ticker subscription for the task's lifetime.
 */
#include "query/sampling_task.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/format.h"
#include "log/log.h"

namespace qv::query {

telemetry::Sample SamplingContext::NewSample(TickTime tick) const {
  telemetry::Sample s;
  s.Host = hostId;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(tick.time_since_epoch()).count();
  s.Timestamp = host::Ts(static_cast<std::uint32_t>(seconds));
  return s;
}

void SamplingContext::Put(telemetry::Sample sample) const {
  if (!dryRun) {
    stats->Send(std::move(sample));
    return;
  }
  // In a dry run with debug logging off, no formatting work is done at all.
  if (!log::Enabled(log::LogLevel::kDebug)) return;
  std::vector<std::string> points;
  points.reserve(sample.Points.size());
  for (const auto& [name, p] : sample.Points) points.push_back(Sprintf("%s=%v %c", name, p.Value, p.Type));
  // Sorting the "name=value type" strings lists the points in a stable name order in the debug
  // line.
  std::sort(points.begin(), points.end());
  log::Debugf("dry run, sample not sent: %v", points);
}

void RunSubscribed(telemetry::Ticker& ticker, api::checkin::Registry& checkins, const std::string& name,
                   const std::function<void(std::shared_ptr<TickChan> ticks)>& task) {
  checkins.Update(name, kStateStarted, "");
  std::shared_ptr<telemetry::Subscriber> sub = ticker.Subscribe(name);
  struct Leave {
    telemetry::Subscriber& sub;
    api::checkin::Registry& checkins;
    const std::string& name;
    // Exited first: once the last subscriber has left, the shutdown may end the process.
    ~Leave() {
      checkins.Update(name, kStateExited, "");
      sub.Unsubscribe();
    }
  } leave{*sub, checkins, name};
  // The task gets the subscription's own tick queue; Leave's destructor runs after the task
  // returns or throws.
  task(sub->C());
}

}  // namespace qv::query
