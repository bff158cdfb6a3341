#pragma once
// Distribution: the values of one measure (a latency in microseconds, the server's own time in
// milliseconds) seen by a report, with nearest-rank percentiles.
//
// While its budget lasts a distribution keeps every value (4 bytes each) and its percentiles are exact.
// Once the shared budget is spent, every distribution of the report switches to a quantile stream fed
// with what it held, and from then on its percentiles are estimates (Exact() says which). The count,
// sum and maximum stay exact either way.
//
// Owned by the report's aggregating thread; no locking.

#include <cstdint>
#include <memory>
#include <vector>

#include "stats/quantile_stream.h"

namespace qv::report {

// The number of values all distributions of one report may keep. Shared by them; one thread.
class ValueBudget {
 public:
  explicit ValueBudget(std::uint64_t maxValues) : left_(maxValues) {}
  // Takes one value's room; false once the budget is spent (and from then on).
  bool Take() {
    if (left_ == 0) return spent_ = true, false;
    --left_;
    return true;
  }
  bool Spent() const { return spent_; }

 private:
  std::uint64_t left_;
  bool spent_ = false;
};

class Distribution {
 public:
  // The percentiles a streamed distribution is built to answer well.
  static constexpr double kTargets[] = {0.5, 0.95, 0.99, 0.999};

  void Add(std::uint32_t value, ValueBudget& budget);
  // Moves the kept values into a quantile stream (done by Add once the budget is spent; the report
  // calls it on every other distribution then, so that all say the same).
  void Stream();

  // The nearest-rank p-quantile (0 < p <= 1): the value at rank ceil(p * n) in ascending order; 0 when
  // empty. Exact while Exact().
  std::uint32_t Percentile(double p) const;
  bool Exact() const { return stream_ == nullptr; }
  std::uint64_t Count() const { return count_; }
  std::uint64_t Sum() const { return sum_; }
  std::uint32_t Max() const { return max_; }

 private:
  std::uint64_t count_ = 0;
  std::uint64_t sum_ = 0;
  std::uint32_t max_ = 0;
  mutable std::vector<std::uint32_t> values_;
  mutable bool sorted_ = true;
  mutable std::unique_ptr<stats::quantile::Stream> stream_;
};

}  // namespace qv::report
