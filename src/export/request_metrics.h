#pragma once
// RequestMetrics: running totals of the decoded exchanges, kept for the Prometheus endpoint.
//
// One task feeds it (Observe); a scrape reads it from any thread (Collect), under a short lock: the
// lock is held while the totals are copied, never while a scrape's text is written. Labels are bounded:
// verbs are the endpoint families, indices are index families, and once `maxSeries` series exist a new
// index or error folds into "other" (counted by qv_es_series_folded_total). Query shapes keep a series
// each up to the same bound; a scrape shows the `topShapes` with the most total time and sums the rest
// under query_id="other".

#include <prometheus/metric_family.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "query/query_event.h"

namespace qv::exporter {

struct RequestMetricsOptions {
  std::size_t maxSeries = 10000;  // option `metrics-max-series`
  std::size_t topShapes = 100;    // option `metrics-top-shapes`
};

// Upper bounds of the request duration histogram, in seconds (+Inf follows).
inline constexpr std::array<double, 15> kDurationBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
// The longest shape text in qv_es_query_shape_info.
inline constexpr std::size_t kMaxShapeInfoBytes = 200;
inline constexpr std::string_view kOther = "other";

// The index family of an index expression, as the per-digest metrics name it: numbers (dates,
// sequence numbers) collapsed, characters outside metric names scrubbed.
std::string IndexFamily(std::string_view index);

class RequestMetrics {
 public:
  explicit RequestMetrics(RequestMetricsOptions opts);

  // Counts one decoded exchange. One task at a time.
  void Observe(const query::QueryEvent& e);

  // The families of the totals so far. Any thread.
  std::vector<prometheus::MetricFamily> Collect() const;

  // Series in use, for tests and the bound.
  std::size_t Series() const;

 private:
  struct Histogram {
    std::array<std::uint64_t, kDurationBuckets.size() + 1> counts{};  // the last: above every bound
    double sum = 0;
    std::uint64_t count = 0;
  };
  struct Shape {
    std::string verb;
    std::string index;
    std::string digest;
    double seconds = 0;
    std::uint64_t requests = 0;
  };
  using Key2 = std::pair<std::string, std::string>;
  using Key3 = std::tuple<std::string, std::string, std::string>;

  const std::string& indexLabel(std::string_view raw);
  bool roomFor(std::size_t more) const { return series_ + more <= opts_.maxSeries; }

  const RequestMetricsOptions opts_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> indexNames_;  // raw index to label; guarded by mu_
  std::map<Key2, std::uint64_t> requests_;                   // verb, index; guarded by mu_
  std::map<Key3, std::uint64_t> errors_;                     // verb, index, error; guarded by mu_
  std::map<std::string, Histogram> durations_;               // verb; guarded by mu_
  std::unordered_map<std::uint64_t, Shape> shapes_;          // query id; guarded by mu_
  Shape otherShapes_;                                        // shapes past the bound; guarded by mu_
  std::map<Key2, std::uint64_t> bytes_;                      // verb, direction; guarded by mu_
  std::map<Key2, std::uint64_t> rows_;                       // verb, kind; guarded by mu_
  std::size_t series_ = 0;                                   // guarded by mu_
  std::uint64_t folded_ = 0;                                 // guarded by mu_
};

}  // namespace qv::exporter
