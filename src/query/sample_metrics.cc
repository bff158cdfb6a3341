/*
 * Aggregates query events into per-second telemetry samples. AddEvent resolves each event to the
 * families it touches and collects them in the scratch vector update_: the host totals, its query
 * ID under its action letter, its database, user, calling host and verb, and each scrubbed tag. It
 * then adds the event's counters to every one of them. Second turns every non-idle family into
 * points, applies the tag-rate rules through emitTags and returns one sample. Minute drops
 * families whose Count is zero and clears the raw-name caches, which point into those tables.
 * SampleMetrics drives all this from three channels, and RunSampleMetrics wires check-in, ticker
 * subscription and the minute timer around it.
 */
#include "query/sample_metrics.h"

#include <algorithm>
#include <utility>

#include "base/select.h"
#include "host/dbstatus.h"
#include "host/uuid.h"
#include "log/log.h"
#include "query/text_space.h"
#include "telemetry/metric_name.h"

namespace qv::query {
namespace {

// An empty database name, or one that scrubs to nothing, lands in this family; it is counted but
// never becomes a query tag.
constexpr std::string_view kUnknownDatabase = "unknown_database";
constexpr std::string_view kUnknownUser = "unknown_user";
// Indexed by letterIndex's result, so the order must match that switch; Second builds names such
// as host.queries.q.<16 hex digits> from it.
constexpr char kActionLetters[5] = {'q', 'f', 'e', 'p', 'c'};

// The table of an action's first letter; -1 for letters the metrics ignore.
int letterIndex(char c) {
  // The result is the slot in queries_ and kActionLetters, e.g. 'e' gives 2; any other first
  // letter makes AddEvent drop the event.
  switch (c) {
    case 'q':
      return 0;
    case 'f':
      return 1;
    case 'e':
      return 2;
    case 'p':
      return 3;
    case 'c':
      return 4;
    default:
      return -1;
  }
}

// The host part of "host:port" or "[v6 host]:port".
std::string_view callerHost(std::string_view origin) {
  // Needs a non-empty origin, which AddEvent checks. For "[::1]:9200" close is 4 and the result is
  // "::1". A '[' without ']' falls through to the colon split. "db1:9200" gives "db1", and with no
  // colon find returns npos, so the whole string is kept.
  if (origin.front() == '[') {
    if (const std::size_t close = origin.find(']'); close != std::string_view::npos) {
      return origin.substr(1, close - 1);
    }
  }
  return origin.substr(0, origin.find(':'));
}

// The service's own explain queries carry this tag; they are counted but add no warnings, flags,
// errors or tags.
bool isExplainQuery(std::span<const Tag> tags) {
  return std::any_of(tags.begin(), tags.end(),
                     [](const Tag& t) { return t.Name == "qvopts" && t.Value == "sampleexplain"; });
}

// Finds or creates the family under key; the transparent lookup copies the key only when it is
// new. References into an unordered_map survive rehashing, so the caches may keep the returned
// address until the entry is erased.
familyStats& familyOf(NameFamilies& table, std::string_view key) {
  auto it = table.find(key);
  if (it == table.end()) it = table.emplace(std::string(key), familyStats::New()).first;
  return it->second;
}

// Writes all 16 nibbles, most significant first, keeping leading zeros: 0x2a becomes
// 000000000000002a.
void appendHex16(std::string& out, std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kDigits[(v >> shift) & 0xf]);
}

// Floor of the square root, found by counting up: n = 10 gives 3, because 4 × 4 > 10.
std::uint64_t isqrt(std::uint64_t n) {
  std::uint64_t r = 0;
  while ((r + 1) * (r + 1) <= n) ++r;
  return r;
}

// The options with a tagging switch of the task's own when none is shared.
SampleMetricsOptions withSwitch(SampleMetricsOptions o) {
  // A shared switch keeps a disable across restarts of the task; a fresh one lasts only as long as
  // this QueryMetrics.
  if (!o.tagging) o.tagging = std::make_shared<TaggingSwitch>(true);
  return o;
}

template <class Map>
void eraseUncounted(Map& table) {
  // A zero Count means no counted event since the family was created or last reset, so rows or
  // quantiles alone do not keep it alive.
  std::erase_if(table, [](const auto& kv) { return kv.second.Count == 0; });
}

}  // namespace

std::size_t TagKeyHash::operator()(TagView t) const {
  const std::size_t h = std::hash<std::string_view>{}(t.name);
  // Folds the value hash into the name hash with a constant and shifts, so swapping name and value
  // generally changes the result.
  return h ^ (std::hash<std::string_view>{}(t.value) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

void handleHighTagRate(const TagFamilies& tags, const TagBlocker& blocker, std::uint64_t hostId,
                       api::Client* api, const SampleMetricsOptions& options) {
  const auto n = static_cast<std::int64_t>(tags.size());
  // With maxAvgDigestRate 10 the guard needs at least 100 tag families; below that it only logs.
  const auto minTags = static_cast<std::int64_t>(options.maxAvgDigestRate * 10);
  if (n < minTags) {
    log::Printf("tagrate detector misfire: %d < %d tags", n, minTags);
    return;
  }
  std::unordered_map<std::string_view, std::int64_t> valuesPerName;
  // Each key is a distinct (name, value), so this counts the distinct values of each tag name.
  for (const auto& [tag, family] : tags) ++valuesPerName[tag.Name];
  std::string_view mode;
  std::int64_t modeCount = 0;
  // Keeps the name with the most values; on a tie, the name the map yields first wins.
  for (const auto& [name, count] : valuesPerName) {
    if (count > modeCount) {
      mode = name;
      modeCount = count;
    }
  }
  const auto names = static_cast<std::int64_t>(valuesPerName.size());
  // Example: 400 families whose top name holds 15 values; 15 < isqrt(400) = 20, so no single name
  // dominates and tagging goes off. With 30 values that name alone is blocked.
  if (static_cast<std::uint64_t>(modeCount) < isqrt(static_cast<std::uint64_t>(n))) {
    log::Warnf("too many tag names [%d names for %d tags, %d on mode], disabling tag metrics", names, n,
               modeCount);
    if (options.tagging) options.tagging->Disable();
  } else {
    log::Printf("tag %q triggered the Tag Rate detector [%d in %d; %d tag names], blocking", mode, modeCount,
                n, names);
    if (blocker) {
      blocker(std::string(mode));
    } else {
      log::Warnf("cannot blacklist individual tags [%q]; disabling tag metrics", mode);
      if (options.tagging) options.tagging->Disable();
    }
  }
  // The remedy above has already been applied; only the report needs a client.
  if (api == nullptr) return;
  const Clock& clock = options.clock != nullptr ? *options.clock : Clock::Real();
  api::Event event;
  event.Type = "High Distinct Tag Rate";
  event.Level = "warn";
  event.Metric = "agents." + options.agentName + ".tags.avg_tput";
  event.Host = hostId;
  event.UUID = host::Rand();
  event.Start = UnixSeconds32(clock.Now());
  event.Message =
      "High distinct tag rate detected. Tag metrics disabled. Please contact Quorvane for support.";
  if (const api::ApiResult r = api->Events.Create(event); !r.ok()) {
    log::Warnf("Failed to send high distinct tag rate event [%s]: %v", event.Message, r.Err);
  }
}

// opts_ is declared and initialized first, so tagging_ copies the switch withSwitch guarantees and
// is never null.
QueryMetrics::QueryMetrics(SampleMetricsOptions options, TagBlocker blocker,
                           std::shared_ptr<QueryTagChan> queryTags, std::shared_ptr<api::Client> api,
                           Clock::WallTime start)
    : opts_(withSwitch(std::move(options))),
      scale_{opts_.scale, opts_.dbType},
      blocker_(std::move(blocker)),
      queryTags_(std::move(queryTags)),
      api_(std::move(api)),
      tagging_(opts_.tagging),
      hostTotals_(familyStats::New(kHostTotalsEpsilon)),
      taggedTotals_(familyStats::New()),
      latency_(newLatencyHistogram()),
      lastTickSecs_(UnixSeconds32(start)) {
  // While tagging is off no detector is built, and emitTags never emits tags.
  if (tagging_->Enabled()) detector_ = newDetector(start);
  update_.reserve(16);
  pendingTags_.reserve(8);
}

std::optional<stats::tagrate::Detector> QueryMetrics::newDetector(Clock::WallTime now) const {
  auto d = stats::tagrate::Detector::NewDetector(opts_.maxSampleSlots, kTagRateTimeThreshold,
                                                 opts_.maxAvgDigestRate, now);
  // On failure the task runs without a detector; emitTags then emits tags only while a second's
  // tagged events stay below maxAvgDigestRate.
  if (!d.ok()) {
    log::Warnf("tag rate detector: %v; tag families are kept below the rate limit instead", d.err);
    return std::nullopt;
  }
  return std::move(d.value);
}

const QueryMetrics::Resolved& QueryMetrics::database(std::string_view raw) {
  if (auto it = dbNames_.find(raw); it != dbNames_.end()) return it->second;
  // Cached per raw text until the next sweep. Empty and scrub-to-empty names share the
  // unknown_database family and get no tag. With digestMetrics a known name is keyed by its
  // digested form, so names that differ only in their numbers share one family, while the tag
  // keeps the undigested scrubbed name.
  std::string name =
      raw.empty() ? std::string(kUnknownDatabase) : telemetry::ScrubMetricNameComponent(TrimSpace(raw));
  if (name.empty()) name = kUnknownDatabase;
  const bool known = name != kUnknownDatabase;
  familyStats& family =
      familyOf(databases_, opts_.digestMetrics && known ? telemetry::DigestNumbers(name) : name);
  Resolved r{&family, known ? std::move(name) : std::string()};
  // The key is the raw text, so spellings that differ only in surrounding spaces get separate
  // cache entries pointing at the same family.
  return dbNames_.emplace(std::string(raw), std::move(r)).first->second;
}

const QueryMetrics::Resolved& QueryMetrics::user(std::string_view raw) {
  if (auto it = userNames_.find(raw); it != userNames_.end()) return it->second;
  std::string name = telemetry::ScrubMetricNameComponent(TrimSpace(raw));
  Resolved r;
  // Unlike database, a name that scrubs to empty gets no family, and AddEvent skips it. The
  // literal unknown_user is counted but not tagged.
  if (!name.empty()) {
    r.family = &familyOf(users_, name);
    if (name != kUnknownUser) r.tagValue = std::move(name);
  }
  return userNames_.emplace(std::string(raw), std::move(r)).first->second;
}

const QueryMetrics::Resolved& QueryMetrics::caller(std::string_view host) {
  if (auto it = callerNames_.find(host); it != callerNames_.end()) return it->second;
  std::string name = telemetry::ScrubMetricNameComponent(host);
  Resolved r;
  // Every host that scrubs to a non-empty name is both counted and tagged.
  if (!name.empty()) {
    r.family = &familyOf(callers_, name);
    r.tagValue = std::move(name);
  }
  return callerNames_.emplace(std::string(host), std::move(r)).first->second;
}

familyStats* QueryMetrics::verb(std::string_view raw) {
  if (auto it = verbNames_.find(raw); it != verbNames_.end()) return it->second;
  familyStats* family = nullptr;
  // verbs_ is tried under the raw text before scrubbing. A verb that scrubs to empty is cached as
  // null, so it is not scrubbed again before the sweep.
  if (auto it = verbs_.find(raw); it != verbs_.end()) {
    family = &it->second;
  } else if (std::string name = telemetry::ScrubMetricNameComponent(raw); !name.empty()) {
    family = &familyOf(verbs_, name);
  }
  verbNames_.emplace(std::string(raw), family);
  return family;
}

void QueryMetrics::prepareTag(std::uint64_t id, std::string_view key, std::string_view value) {
  // Prepared tags are sent only when the tag block of AddEvent runs; otherwise the next event
  // clears them unsent.
  QueryTag& t = pendingTags_.emplace_back();
  t.Query = id;
  t.Key.assign(key);
  t.Value.assign(value);
}

void QueryMetrics::AddEvent(const QueryEvent& e) {
  if (e.IsBlacklisted()) return;
  const std::string_view action = e.Action();
  if (action.empty()) return;
  const int table = letterIndex(action.front());
  if (table < 0) return;

  const std::chrono::nanoseconds duration = e.Duration();
  // counted means a positive duration on a non-cursor operation, or any 'c' action. Uncounted
  // events still add rows, flags and quantiles, but not Count, Duration, LockTime or latency.
  const bool counted = (duration.count() > 0 && !e.IsCursorOp()) || action.front() == 'c';
  const std::uint64_t id = e.QueryID();
  const bool tagging = tagging_->Enabled();
  // Query tags are only prepared when someone takes them.
  const bool sendTags = tagging && queryTags_ != nullptr;

  // Scratch from the previous event is discarded here; host totals are always the first family
  // updated.
  update_.clear();
  pendingTags_.clear();
  update_.push_back(&hostTotals_);
  {
    // The per-query family lives in its action letter's table, so the same ID under 'q' and 'f'
    // counts separately.
    QueryFamilies& q = queries_[table];
    auto it = q.find(id);
    if (it == q.end()) it = q.emplace(id, familyStats::New()).first;
    update_.push_back(&it->second);
  }

  if (!opts_.disableDbMetrics) {
    const Resolved& db = database(e.Database());
    if (sendTags && !db.tagValue.empty()) prepareTag(id, "db", db.tagValue);
    update_.push_back(db.family);
  }
  if (!opts_.disableUserMetrics) {
    if (const std::string_view raw = e.User(); !raw.empty()) {
      const Resolved& u = user(raw);
      if (u.family != nullptr) {
        if (sendTags && !u.tagValue.empty()) prepareTag(id, "user", u.tagValue);
        update_.push_back(u.family);
      }
    }
  }
  if (!opts_.disableCallerMetrics) {
    if (const std::string_view origin = e.Origin(); !origin.empty()) {
      const Resolved& c = caller(callerHost(origin));
      if (c.family != nullptr) {
        // Unlike db and user, any origin that resolved to a family has a non-empty tag value.
        if (sendTags) prepareTag(id, "origin", c.tagValue);
        update_.push_back(c.family);
      }
    }
  }
  if (const std::string_view raw = e.Verb(); !raw.empty()) {
    if (familyStats* v = verb(raw)) update_.push_back(v);
  }

  const std::span<const Tag> tags = e.Tags();
  const bool explain = isExplainQuery(tags);
  // Runs when the event has tags or prepared db/user/origin tags, but never for explain queries or
  // with tagging off.
  if ((!tags.empty() || !pendingTags_.empty()) && !explain && tagging) {
    bool tagged = false;
    for (const Tag& tag : tags) {
      std::string name = telemetry::ScrubMetricNameComponent(tag.Name);
      std::string value = telemetry::ScrubMetricNameComponent(tag.Value);
      // A tag whose name or value scrubs to empty is neither counted, fed to the detector nor
      // sent.
      if (name.empty() || value.empty()) continue;
      auto it = tags_.find(TagView{name, value});
      if (it == tags_.end()) it = tags_.emplace(Tag{name, value}, familyStats::New()).first;
      update_.push_back(&it->second);
      tagged = true;
      // Sightings carry the last tick's second, or the start time before the first tick, not the
      // event's own time.
      if (detector_) detector_->AddTag(name, value, lastTickSecs_);
      if (sendTags) prepareTag(id, name, value);
    }
    // taggedTotals_ is added once per event that kept at least one tag, however many tags it kept.
    if (tagged) update_.push_back(&taggedTotals_);
    if (queryTags_ != nullptr) {
      // Tags are moved out; pendingTags_ is cleared at the start of the next event.
      for (QueryTag& t : pendingTags_) queryTags_->TrySend(std::move(t));
    }
  }

  if (counted) latency_.Inc(std::chrono::duration<double>(duration).count());

  const std::chrono::nanoseconds lockTime = e.LockTime();
  const std::uint64_t affected = e.AffectedRows();
  const std::uint64_t examined = e.ExaminedRows();
  const std::uint64_t sent = e.SentRows();
  const std::uint32_t warnings = e.Warnings();
  const bool slow = e.SlowQueryFlag();
  const bool badIndex = e.BadIndexFlag();
  const bool noIndex = e.NoIndexFlag();
  const std::string_view rawError = e.Error();
  // Explain queries record no error; otherwise the scrubbed text feeds TotalErrors and the
  // per-error tally.
  const std::string error =
      explain || rawError.empty() ? std::string() : telemetry::ScrubMetricNameComponent(rawError);
  // Quantiles take nanoseconds as a double, e.g. 2.5 ms becomes 2500000.
  const auto nanos = static_cast<double>(duration.count());
  for (familyStats* f : update_) {
    if (counted) {
      ++f->Count;
      f->Duration += duration;
      f->LockTime += lockTime;
    }
    f->AffectedRows += affected;
    f->ExaminedRows += examined;
    f->SentRows += sent;
    if (!explain) {
      f->Warnings += warnings;
      if (slow) ++f->SlowFlag;
      if (badIndex) ++f->NoGoodIndexFlag;
      if (noIndex) ++f->NoIndexFlag;
      if (!error.empty()) {
        ++f->TotalErrors;
        f->addError(error);
      }
    }
    f->Quantiles.Insert(nanos);
  }
  // processed_ counts every event that gets this far, counted or not, and never resets.
  ++processed_;
  if (e.DigestIsTruncated()) ++truncated_;
}

void QueryMetrics::emitTags(telemetry::Sample& sample, Clock::WallTime tick) {
  bool emit = false;
  // Acts only with tagging on and at least one tagged event; the gauge reports the detector's
  // rate, or 0 without a detector.
  if (tagging_->Enabled() && taggedTotals_.Count != 0) {
    sample.Set("agents." + opts_.agentName + ".tags.avg_tput", detector_ ? detector_->RealRate() : 0,
               telemetry::kTypeGauge);
    if (detector_ && detector_->HighRate()) {
      // After the guard the detector restarts from this tick if tagging survived, else it is
      // dropped. Tags are not emitted this second and are cleared below.
      handleHighTagRate(tags_, blocker_, opts_.hostId, api_.get(), opts_);
      detector_ = tagging_->Enabled() ? newDetector(tick) : std::nullopt;
    } else if (detector_ && detector_->Primed(tick)) {
      emit = true;
    } else {
      // Otherwise tags are emitted only below the limit: with maxAvgDigestRate 10, 9 tagged events
      // emit and 10 do not.
      emit =
          static_cast<std::int64_t>(taggedTotals_.Count) < static_cast<std::int64_t>(opts_.maxAvgDigestRate);
    }
  }
  if (emit) {
    std::string name;
    for (auto& [tag, family] : tags_) {
      if (family.idle()) continue;
      name.assign("host.queries.tagged.").append(tag.Name).append(".").append(tag.Value);
      addSpecimens(name, false, family, sample, scale_);
    }
    addSpecimens("host.totals.queries.tagged", false, taggedTotals_, sample, scale_);
  } else if (taggedTotals_.Count != 0) {
    // Tag families not emitted are dropped, so tagging restarts from empty tables; this includes
    // the case where the guard just switched tagging off.
    tags_.clear();
    taggedTotals_.reset();
  }
}

std::optional<telemetry::Sample> QueryMetrics::Second(Clock::WallTime tick) {
  lastTickSecs_ = UnixSeconds32(tick);
  const bool anyQuery = std::any_of(std::begin(queries_), std::end(queries_),
                                    [](const QueryFamilies& t) { return !t.empty(); });
  // Only the per-query tables decide this. When they are empty and there is no dry run, the
  // histogram is left for the next second.
  if (!anyQuery && !opts_.dryRun) return std::nullopt;

  telemetry::Sample sample;
  sample.Host = opts_.hostId;
  sample.Timestamp = host::Ts(lastTickSecs_);

  // name is reused for every family so that its capacity is kept.
  std::string name;
  for (int i = 0; i < 5; ++i) {
    for (auto& [id, family] : queries_[i]) {
      if (family.idle()) continue;
      name.assign("host.queries.").push_back(kActionLetters[i]);
      name.push_back('.');
      appendHex16(name, id);
      addSpecimens(name, true, family, sample, scale_);
    }
  }
  if (hostTotals_.Count != 0) addSpecimens("host.totals.queries", true, hostTotals_, sample, scale_);
  const std::pair<std::string_view, NameFamilies*> named[] = {{"host.dbs.", &databases_},
                                                              {"host.users.", &users_},
                                                              {"host.verbs.", &verbs_},
                                                              {"host.callers.", &callers_}};
  for (const auto& [prefix, table] : named) {
    for (auto& [key, family] : *table) {
      if (family.idle()) continue;
      name.assign(prefix).append(key);
      addSpecimens(name, false, family, sample, scale_);
    }
  }
  emitTags(sample, tick);
  latency_.AddSpecimen(sample);
  // The latency histogram is reset whether or not the sample is returned.
  latency_.Reset();

  // Both totals are cumulative since the task began, hence type total rather than a per-second
  // gauge.
  if (sample.Points.empty() && !opts_.dryRun) return std::nullopt;
  sample.Set("agents." + opts_.agentName + ".queries.tput", static_cast<double>(processed_),
             telemetry::kTypeTotal);
  sample.Set("host.totals.queries.digest_truncated.tput", static_cast<double>(truncated_),
             telemetry::kTypeTotal);
  return sample;
}

void QueryMetrics::Minute(Clock::WallTime now) {
  QV_DEBUGF("minute ticker %v", now);
  // The caches must go because they hold pointers into families this sweep may have erased.
  for (QueryFamilies& q : queries_) eraseUncounted(q);
  eraseUncounted(verbs_);
  eraseUncounted(tags_);
  eraseUncounted(databases_);
  eraseUncounted(callers_);
  eraseUncounted(users_);
  dbNames_.clear();
  userNames_.clear();
  callerNames_.clear();
  verbNames_.clear();
}

std::size_t QueryMetrics::Families() const {
  // The host and tagged totals are not in any table, so they are never counted here.
  std::size_t n = databases_.size() + users_.size() + verbs_.size() + callers_.size() + tags_.size();
  for (const QueryFamilies& q : queries_) n += q.size();
  return n;
}

void SampleMetrics(const std::shared_ptr<QueryEventChan>& events, telemetry::SampleQueue& stats,
                   telemetry::TickChan& ticks, Chan<Clock::WallTime>& minuteTicks,
                   const TagBlocker& tagBlocker, const std::shared_ptr<QueryTagChan>& queryTags,
                   const std::shared_ptr<api::Client>& api, State* state,
                   const SampleMetricsOptions& options) {
  Clock& clock = options.clock != nullptr ? *options.clock : Clock::Real();
  // The clock's current time becomes the detector's start and the tag sighting time until the
  // first tick.
  QueryMetrics metrics(options, tagBlocker, queryTags, api, clock.Now());
  auto second = [&](Clock::WallTime tick) {
    std::optional<telemetry::Sample> sample = metrics.Second(tick);
    // A second with nothing to send neither records the check point nor marks the state OK.
    if (!sample) return;
    stats.Send(std::move(*sample));
    host::SetCheckPoint(clock);
    if (state != nullptr) state->Ok();
  };
  bool reading = true;
  bool sweeping = true;
  for (;;) {
    // Ticks first, so that a steady stream of events cannot hold a second's sample back. While
    // anything is ready no Select is built: that would cost allocations for every event.
    if (std::optional<Clock::WallTime> t = ticks.TryRecv()) {
      second(*t);
      continue;
    }
    // Once the minute channel closes it is neither polled nor selected again.
    if (std::optional<Clock::WallTime> t = sweeping ? minuteTicks.TryRecv() : std::nullopt) {
      metrics.Minute(*t);
      continue;
    }
    if (reading) {
      if (std::optional<std::shared_ptr<QueryEvent>> e = events->TryRecv()) {
        // Null event pointers are consumed and ignored.
        if (*e) metrics.AddEvent(**e);
        continue;
      }
    }
    bool ticksClosed = false;
    bool eventsClosed = false;
    Select select;
    // The Select is rebuilt each pass, so cases for a closed minute channel or for events that are
    // no longer read are left out.
    select.Recv(ticks, [&](std::optional<Clock::WallTime> t) {
      if (t) {
        second(*t);
      } else {
        ticksClosed = true;
      }
    });
    if (sweeping) {
      select.Recv(minuteTicks, [&](std::optional<Clock::WallTime> t) {
        if (t) {
          metrics.Minute(*t);
        } else {
          sweeping = false;
        }
      });
    }
    if (reading) {
      select.Recv(*events, [&](std::optional<std::shared_ptr<QueryEvent>> e) {
        if (!e) {
          eventsClosed = true;
        } else if (*e) {
          metrics.AddEvent(**e);
        }
      });
    }
    select.Run();
    // The last partial second is emitted on the way out, or a restart or a stop would lose it.
    if (ticksClosed || (eventsClosed && !options.dryRun)) {
      second(clock.Now());
      return;
    }
    // Only a dry run reaches this; the loop then serves only ticks and sweeps until the tick
    // channel closes.
    if (eventsClosed) reading = false;
  }
}

void RunSampleMetrics(const std::shared_ptr<telemetry::Ticker>& ticker, Clock& clock,
                      const CheckinStart& checkin, const std::shared_ptr<QueryEventChan>& events,
                      telemetry::SampleQueue& stats, const TagBlocker& tagBlocker,
                      const std::shared_ptr<QueryTagChan>& queryTags, const std::shared_ptr<api::Client>& api,
                      const SampleMetricsOptions& options) {
  // Without checkin there is no state, and SampleMetrics skips its OK reports.
  const std::shared_ptr<State> state = checkin ? checkin(kSampleMetricsComponent) : nullptr;
  std::optional<StateExit> exit;
  if (state) exit.emplace(*state);
  const std::shared_ptr<telemetry::Subscriber> sub = ticker->Subscribe(kSampleMetricsComponent);
  // leave is destroyed before exit, so on every way out the subscriber unsubscribes before the
  // component exits.
  struct Leave {
    telemetry::Subscriber& sub;
    ~Leave() { sub.Unsubscribe(); }
  } leave{*sub};
  const std::unique_ptr<Timer> minute = clock.NewTicker(kMetricsSweepPeriod);
  SampleMetricsOptions o = options;
  // Filling in the clock here means the detector, the event timestamps and the check points all
  // use the same clock as the minute timer.
  if (o.clock == nullptr) o.clock = &clock;
  SampleMetrics(events, stats, *sub->C(), minute->C(), tagBlocker, queryTags, api, state.get(), o);
}

}  // namespace qv::query
