#pragma once
// SampleMetrics: the per-digest metrics task. It aggregates every query event into families (one per
// query ID and action letter, database, user, statement verb, calling host and query tag, plus the
// host totals and the tagged totals), turns every family that saw traffic into telemetry points once
// a second, adds the latency histogram, and puts one sample on the stats queue. Once a minute it
// forgets idle families. It also hands the query tags it finds to the query-tag task and guards
// against a runaway number of distinct tags.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/client.h"
#include "base/chan.h"
#include "base/checkin_state.h"
#include "base/clock.h"
#include "query/digest_queue.h"
#include "query/family_stats.h"
#include "query/latency_histogram.h"
#include "query/query_event.h"
#include "query/query_tag.h"
#include "query/tag.h"
#include "stats/tag_rate_detector.h"
#include "telemetry/sample.h"
#include "telemetry/ticker.h"

namespace qv::query {

// A fan-out output: the query events of one consumer.
using QueryEventChan = Chan<std::shared_ptr<QueryEvent>>;

// The check-in component and ticker subscriber of the metrics task.
inline constexpr const char* kSampleMetricsComponent = "SampleMetrics";
// The period of the sweep that forgets idle families (the task's own timer).
inline constexpr std::chrono::seconds kMetricsSweepPeriod{60};
// The tag-rate detector: sighting time threshold in seconds.
inline constexpr std::uint32_t kTagRateTimeThreshold = 60;

// Blocks one tag name from the tag metrics: the tag-rate guard's remedy for a single runaway tag. This
// agent has none, so the guard falls back to switching tagging off.
using TagBlocker = std::function<void(const std::string& name)>;

// Whether query tagging is on (the option disable-tagging, inverted). The tag-rate guard may switch it
// off for the rest of the process, so it outlives restarts of the metrics task: create it once and
// share it. Only the metrics task reads or writes it; it goes only from on to off.
class TaggingSwitch {
 public:
  explicit TaggingSwitch(bool enabled) : enabled_(enabled) {}
  bool Enabled() const { return enabled_.load(std::memory_order_relaxed); }
  void Disable() { enabled_.store(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> enabled_;
};

struct SampleMetricsOptions {
  std::uint64_t hostId = 0;                // host-id
  std::string agentName = "qv_es_query";   // the agent metric name in "agents.<name>..."
  std::string dbType = "es";               // the database type name in per-type error points
  std::uint64_t scale = 1;                 // the subsampling scale factor
  bool digestMetrics = true;               // digest-metrics: numbers in database keys become '?'
  bool disableDbMetrics = false;           // disable-db-metrics
  bool disableUserMetrics = false;         // disable-user-metrics
  bool disableCallerMetrics = false;       // disable-caller-metrics
  double maxAvgDigestRate = 10;            // max-avg-digest-rate: the tag-rate detector's threshold
  std::int64_t maxSampleSlots = 7500;      // max-sample-slots: the tag-rate detector's sketch
  bool dryRun = false;                     // dry-run: emit every second, keep ticking after the input ends
  std::shared_ptr<TaggingSwitch> tagging;  // absent: a switch of this task's own, on
  Clock* clock = nullptr;                  // detector start and the server-alive check point; absent: real
};

// Tag families: one per scrubbed (name, value).
struct TagView {
  std::string_view name;
  std::string_view value;
};
struct TagKeyHash {
  using is_transparent = void;
  std::size_t operator()(TagView t) const;
  std::size_t operator()(const Tag& t) const { return (*this)(TagView{t.Name, t.Value}); }
};
struct TagKeyEq {
  using is_transparent = void;
  static TagView view(const Tag& t) { return {t.Name, t.Value}; }
  static TagView view(TagView t) { return t; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return view(a).name == view(b).name && view(a).value == view(b).value;
  }
};
using TagFamilies = std::unordered_map<Tag, familyStats, TagKeyHash, TagKeyEq>;

// Families keyed by name, looked up by string views without a copy.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using NameFamilies = std::unordered_map<std::string, familyStats, NameHash, std::equal_to<>>;
using QueryFamilies = std::unordered_map<std::uint64_t, familyStats>;

// The tag-rate guard, run when the tag-rate detector reports a high rate. With fewer than
// max-avg-digest-rate x 10 tag families it only logs a misfire. Otherwise it finds the tag name with
// the most values: when that name holds fewer values than the square root of the family count, the
// tags are too varied and tagging is switched off; else the name is blocked through `blocker`, and
// without one tagging is switched off. Then, when `api` is given, it sends the "High Distinct Tag
// Rate" event (a failure is logged). Runs on the metrics task.
void handleHighTagRate(const TagFamilies& tags, const TagBlocker& blocker, std::uint64_t hostId,
                       api::Client* api, const SampleMetricsOptions& options);

// The state of one run of the metrics task: every family table, the latency histogram, the running
// totals and the tag-rate detector. Owned by the task; not for concurrent use.
class QueryMetrics {
 public:
  // `start` is when the task starts: the tag-rate detector's creation time and the tag sighting time
  // until the first tick. `queryTags` and `api` may be absent.
  QueryMetrics(SampleMetricsOptions options, TagBlocker blocker, std::shared_ptr<QueryTagChan> queryTags,
               std::shared_ptr<api::Client> api, Clock::WallTime start);
  QueryMetrics(const QueryMetrics&) = delete;
  QueryMetrics& operator=(const QueryMetrics&) = delete;

  // Adds one event to its families. Blacklisted events and actions that do not begin with q, f, e, p
  // or c leave no trace. Allocates nothing once the event's families exist (texts that scrub to more
  // than a short string aside: tags and error codes).
  void AddEvent(const QueryEvent& event);

  // The sample of the second that ended at `tick`, or nothing: nothing when no per-query family
  // exists (unless dry-run), else every family with traffic, the tag families when they pass the
  // tag-rate rules, the latency histogram and the running totals. Emitted families are reset.
  std::optional<telemetry::Sample> Second(Clock::WallTime tick);

  // The minute sweep: forgets every family without a counted event since the last second.
  void Minute(Clock::WallTime now);

  // Live families in every table (the host and tagged totals aside).
  std::size_t Families() const;
  // Running totals: events processed, and those with a truncated digest.
  std::uint64_t Processed() const { return processed_; }
  std::uint64_t Truncated() const { return truncated_; }

 private:
  // A raw name already resolved to its family, with the scrubbed name for its query tag (empty: no tag).
  struct Resolved {
    familyStats* family = nullptr;
    std::string tagValue;
  };
  using ResolvedNames = std::unordered_map<std::string, Resolved, NameHash, std::equal_to<>>;

  const Resolved& database(std::string_view raw);
  const Resolved& user(std::string_view raw);
  const Resolved& caller(std::string_view host);
  familyStats* verb(std::string_view raw);
  void prepareTag(std::uint64_t id, std::string_view key, std::string_view value);
  void emitTags(telemetry::Sample& sample, Clock::WallTime tick);
  std::optional<stats::tagrate::Detector> newDetector(Clock::WallTime now) const;

  const SampleMetricsOptions opts_;
  const SpecimenScale scale_;
  const TagBlocker blocker_;
  const std::shared_ptr<QueryTagChan> queryTags_;
  const std::shared_ptr<api::Client> api_;
  const std::shared_ptr<TaggingSwitch> tagging_;

  QueryFamilies queries_[5];  // by action letter: q f e p c
  NameFamilies databases_;
  NameFamilies users_;
  NameFamilies verbs_;
  NameFamilies callers_;
  TagFamilies tags_;
  familyStats hostTotals_;
  familyStats taggedTotals_;
  histogram latency_;

  // Raw names seen since the last sweep, so that each is trimmed and scrubbed once; cleared with
  // every sweep (the families they point to may go).
  ResolvedNames dbNames_;
  ResolvedNames userNames_;
  ResolvedNames callerNames_;
  std::unordered_map<std::string, familyStats*, NameHash, std::equal_to<>> verbNames_;

  std::optional<stats::tagrate::Detector> detector_;
  std::uint32_t lastTickSecs_ = 0;
  std::uint64_t processed_ = 0;
  std::uint64_t truncated_ = 0;

  // Per-event scratch, kept for its capacity.
  std::vector<familyStats*> update_;
  std::vector<QueryTag> pendingTags_;
};

// The metrics task. Reads `events` (fan-out output 0) until it is closed, and on every tick from
// `ticks` puts the second's sample (if any) on `stats` with a blocking send, records the server-alive
// check point and marks `state` OK; on every tick from `minuteTicks` runs the sweep. It ends when
// `ticks` is closed, or when `events` is closed (with dry-run it then keeps emitting until `ticks`
// closes). `tagBlocker`, `queryTags`, `api` and `state` may be absent.
void SampleMetrics(const std::shared_ptr<QueryEventChan>& events, telemetry::SampleQueue& stats,
                   telemetry::TickChan& ticks, Chan<Clock::WallTime>& minuteTicks,
                   const TagBlocker& tagBlocker, const std::shared_ptr<QueryTagChan>& queryTags,
                   const std::shared_ptr<api::Client>& api, State* state,
                   const SampleMetricsOptions& options);

// The metrics task as the run sequence starts it: registers the check-in component "SampleMetrics"
// through `checkin` (absent: no reports), subscribes "SampleMetrics" to `ticker`, runs the sweep on a
// 60-second timer of `clock`, runs SampleMetrics, and unsubscribes and exits the component on every
// way out.
void RunSampleMetrics(const std::shared_ptr<telemetry::Ticker>& ticker, Clock& clock,
                      const CheckinStart& checkin, const std::shared_ptr<QueryEventChan>& events,
                      telemetry::SampleQueue& stats, const TagBlocker& tagBlocker,
                      const std::shared_ptr<QueryTagChan>& queryTags, const std::shared_ptr<api::Client>& api,
                      const SampleMetricsOptions& options);

}  // namespace qv::query
