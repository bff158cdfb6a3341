/*
 * Keeps request statistics behind a single mutex. Observe adds one event to every table, and
 * Collect copies the tables under the lock, then builds the families from the copies after
 * releasing it. A shared series budget, series_ checked through roomFor, limits the labelled
 * series in the requests, errors and shape tables. An observation that would need a new series
 * beyond that budget is counted under "other" and in folded_. The duration histograms and the byte
 * and row tables are keyed by verb with fixed second labels and are not charged to the budget.
 */
#include "export/request_metrics.h"

#include <algorithm>

#include "query/http_exchange.h"
#include "telemetry/metric_name.h"

namespace qv::exporter {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The raw index names remembered; past this the memo starts afresh (names are recomputed, not lost).
constexpr std::size_t kIndexMemoFactor = 4;
// Series of one shape: its time, its requests and its info.
constexpr std::size_t kShapeSeries = 3;

MetricFamily family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

ClientMetric counter(std::vector<ClientMetric::Label> labels, double value) {
  ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = value;
  return m;
}

// At most `n` bytes of `text`, cut at a character boundary so that the label stays valid UTF-8.
std::string_view cutUtf8(std::string_view text, std::size_t n) {
  // If the byte at n is a continuation byte (10xxxxxx), cutting there would split a character, so
  // n moves back to its lead byte. For "aé" (61 C3 A9) cut at 2, text[2] is A9, so n becomes 1 and
  // the result is "a".
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

template <class Map, class Key>
std::uint64_t& slot(Map& map, Key&& key) {
  // Returns the count for the key, adding it at 0 first when it is absent.
  return map.try_emplace(std::forward<Key>(key), 0).first->second;
}

}  // namespace

std::string IndexFamily(std::string_view index) {
  while (!index.empty() && index.front() == ' ') index.remove_prefix(1);
  while (!index.empty() && index.back() == ' ') index.remove_suffix(1);
  // An empty or all-space index gives an empty label without calling the telemetry functions.
  if (index.empty()) return {};
  return telemetry::DigestNumbers(telemetry::ScrubMetricNameComponent(index));
}

RequestMetrics::RequestMetrics(RequestMetricsOptions opts) : opts_(opts) {
  // otherShapes_ collects the shapes without their own entry; its verb and index labels are both
  // kOther.
  otherShapes_.verb = kOther;
  otherShapes_.index = kOther;
}

const std::string& RequestMetrics::indexLabel(std::string_view raw) {
  // The returned reference points into the memo, so callers copy it before the next call, which
  // may clear the memo.
  if (auto it = indexNames_.find(std::string(raw)); it != indexNames_.end()) return it->second;
  // The memo holds at most 4 × maxSeries names, and at least 4. When it is full it is emptied
  // whole and then refilled; with maxSeries 100 that happens at 400 names.
  if (indexNames_.size() >= kIndexMemoFactor * std::max<std::size_t>(opts_.maxSeries, 1)) indexNames_.clear();
  return indexNames_.emplace(std::string(raw), IndexFamily(raw)).first->second;
}

void RequestMetrics::Observe(const query::QueryEvent& e) {
  // An empty verb is counted as kOther. The verb and the duration need no shared state, so they
  // are computed before the lock is taken.
  const std::string verb(e.Verb().empty() ? kOther : e.Verb());
  const double seconds = std::chrono::duration<double>(e.Duration()).count();
  std::lock_guard lock(mu_);

  // indexLabel reads and changes the memo, so it has to run under the lock.
  Key2 key{verb, indexLabel(e.Database())};
  auto req = requests_.find(key);
  if (req == requests_.end()) {
    // A new verb/index pair takes one series if there is room. Otherwise it is counted under
    // (verb, other), and that entry is created without being charged to the budget.
    if (roomFor(1)) {
      ++series_;
    } else {
      ++folded_;
      // From here on the index label is "other", so the error and shape entries below also use it.
      key.second = kOther;
    }
    req = requests_.try_emplace(key, 0).first;
  }
  ++req->second;

  if (const std::string_view error = e.Error(); !error.empty()) {
    Key3 ek{key.first, key.second, std::string(error)};
    auto it = errors_.find(ek);
    if (it == errors_.end()) {
      if (roomFor(1)) {
        ++series_;
      } else {
        ++folded_;
        // When there is no room, both the index and the error text become "other".
        ek = Key3{key.first, std::string(kOther), std::string(kOther)};
      }
      it = errors_.try_emplace(std::move(ek), 0).first;
    }
    ++it->second;
  }

  Histogram& h = durations_[verb];
  // lower_bound finds the first bound at or above the value, so a value equal to a bound counts in
  // that bucket. A value above the last bound gets the index kDurationBuckets.size(), so counts
  // needs one more slot than there are bounds. With bounds 0.1 and 0.5, 0.5 goes to slot 1 and 0.7
  // to slot 2.
  const auto bucket = std::lower_bound(kDurationBuckets.begin(), kDurationBuckets.end(), seconds);
  ++h.counts[static_cast<std::size_t>(bucket - kDurationBuckets.begin())];
  h.sum += seconds;
  ++h.count;

  auto shape = shapes_.find(e.QueryID());
  // A new shape takes all three of its series at once, or none of them.
  if (shape == shapes_.end() && roomFor(kShapeSeries)) {
    series_ += kShapeSeries;
    // A shape keeps the verb, index label and cut digest of its first request for as long as it
    // exists.
    Shape s{verb, key.second, std::string(cutUtf8(e.Digest(), kMaxShapeInfoBytes)), 0, 0};
    shape = shapes_.emplace(e.QueryID(), std::move(s)).first;
  }
  Shape& into = shape != shapes_.end() ? shape->second : otherShapes_;
  // folded_ counts every observation that lands in "other", not once per shape.
  if (shape == shapes_.end()) ++folded_;
  into.seconds += seconds;
  ++into.requests;

  // Byte counts come only from HTTP exchanges, while row counts come from every event.
  if (const auto* x = dynamic_cast<const query::HttpExchange*>(&e)) {
    slot(bytes_, Key2{verb, "request"}) += x->RequestBytes();
    slot(bytes_, Key2{verb, "response"}) += x->ResponseBytes();
  }
  slot(rows_, Key2{verb, "sent"}) += e.SentRows();
  slot(rows_, Key2{verb, "examined"}) += e.ExaminedRows();
  slot(rows_, Key2{verb, "affected"}) += e.AffectedRows();
}

std::size_t RequestMetrics::Series() const {
  std::lock_guard lock(mu_);
  return series_;
}

std::vector<MetricFamily> RequestMetrics::Collect() const {
  std::vector<std::pair<std::uint64_t, Shape>> shapes;
  std::unique_lock lock(mu_);
  // Only the copying happens under the lock, so Observe is held up only for that long.
  const auto requests = requests_;
  const auto errors = errors_;
  const auto durations = durations_;
  shapes.reserve(shapes_.size());
  for (const auto& [id, s] : shapes_) shapes.emplace_back(id, s);
  Shape other = otherShapes_;
  const auto bytes = bytes_;
  const auto rows = rows_;
  const std::uint64_t folded = folded_;
  lock.unlock();

  std::vector<MetricFamily> out;
  MetricFamily f = family("qv_es_requests_total", "Decoded requests by endpoint family and index family.",
                          MetricType::Counter);
  f.metric.reserve(requests.size());
  for (const auto& [k, n] : requests)
    f.metric.push_back(counter({{"index", k.second}, {"verb", k.first}}, double(n)));
  out.push_back(std::move(f));

  f = family("qv_es_request_errors_total",
             "Failed requests by error code (the error type, a hidden error, else the HTTP status).",
             MetricType::Counter);
  f.metric.reserve(errors.size());
  for (const auto& [k, n] : errors) {
    f.metric.push_back(
        counter({{"error", std::get<2>(k)}, {"index", std::get<1>(k)}, {"verb", std::get<0>(k)}}, double(n)));
  }
  out.push_back(std::move(f));

  f = family("qv_es_request_duration_seconds", "Time from a request's first byte to its answer's last.",
             MetricType::Histogram);
  for (const auto& [verb, h] : durations) {
    ClientMetric m;
    m.label = {{"verb", verb}};
    m.histogram.sample_count = h.count;
    m.histogram.sample_sum = h.sum;
    // Buckets are cumulative, so slot counts of 2, 3 and 1 give buckets of 2, 5 and 6. The last
    // bound is +Inf, so its count equals h.count.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < h.counts.size(); ++i) {
      cumulative += h.counts[i];
      const double bound =
          i < kDurationBuckets.size() ? kDurationBuckets[i] : std::numeric_limits<double>::infinity();
      m.histogram.bucket.push_back({cumulative, bound});
    }
    f.metric.push_back(std::move(m));
  }
  out.push_back(std::move(f));

  // The shapes with the most total time keep their series; the others add to "other".
  const std::size_t top = std::min(opts_.topShapes, shapes.size());
  // nth_element puts the top shapes by total seconds first, in no set order among themselves; ties
  // at the cut are settled arbitrarily.
  std::nth_element(shapes.begin(), shapes.begin() + static_cast<std::ptrdiff_t>(top), shapes.end(),
                   [](const auto& a, const auto& b) { return a.second.seconds > b.second.seconds; });
  // The shapes ranked out are added into this copy of other, so the stored tables stay unchanged.
  for (std::size_t i = top; i < shapes.size(); ++i) {
    other.seconds += shapes[i].second.seconds;
    other.requests += shapes[i].second.requests;
  }
  shapes.resize(top);
  MetricFamily time = family("qv_es_query_shape_duration_seconds_total",
                             "Total time of the query shapes with the most of it.", MetricType::Counter);
  MetricFamily count = family("qv_es_query_shape_requests_total",
                              "Requests of the query shapes with the most time.", MetricType::Counter);
  MetricFamily info =
      family("qv_es_query_shape_info", "The digest of each query shape shown.", MetricType::Gauge);
  for (const auto& [id, s] : shapes) {
    const std::string qid = std::to_string(id);
    time.metric.push_back(counter({{"index", s.index}, {"query_id", qid}, {"verb", s.verb}}, s.seconds));
    count.metric.push_back(
        counter({{"index", s.index}, {"query_id", qid}, {"verb", s.verb}}, double(s.requests)));
    ClientMetric m;
    // The info series carries only the id and the digest, and none is written for "other".
    m.label = {{"query_id", qid}, {"shape", s.digest}};
    m.gauge.value = 1;
    info.metric.push_back(std::move(m));
  }
  // The "other" series appear only once some request has been folded in or ranked out.
  if (other.requests > 0) {
    time.metric.push_back(counter(
        {{"index", other.index}, {"query_id", std::string(kOther)}, {"verb", other.verb}}, other.seconds));
    count.metric.push_back(
        counter({{"index", other.index}, {"query_id", std::string(kOther)}, {"verb", other.verb}},
                double(other.requests)));
  }
  out.push_back(std::move(time));
  out.push_back(std::move(count));
  out.push_back(std::move(info));

  f = family("qv_es_request_bytes_total", "Bytes of requests and answers on the wire.", MetricType::Counter);
  for (const auto& [k, n] : bytes)
    f.metric.push_back(counter({{"direction", k.second}, {"verb", k.first}}, double(n)));
  out.push_back(std::move(f));
  f = family("qv_es_rows_total", "Documents sent, examined (hits) and affected.", MetricType::Counter);
  for (const auto& [k, n] : rows)
    f.metric.push_back(counter({{"kind", k.second}, {"verb", k.first}}, double(n)));
  out.push_back(std::move(f));
  f = family("qv_es_series_folded_total", "Observations the series bound folded into \"other\".",
             MetricType::Counter);
  // A single unlabelled total.
  f.metric.push_back(counter({}, double(folded)));
  out.push_back(std::move(f));
  return out;
}

}  // namespace qv::exporter
