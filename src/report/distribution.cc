/*
 * Keeps a measure's values exactly until the shared budget runs out, and after that in a quantile
 * stream. Add always updates the count, sum and maximum. It appends the value while no stream
 * exists and the budget gives room; otherwise it moves everything into the stream. Percentile
 * reads the stream, or sorts the kept values lazily and picks by nearest rank.
 */
#include "report/distribution.h"

#include <algorithm>
#include <cmath>

namespace qv::report {

void Distribution::Add(std::uint32_t value, ValueBudget& budget) {
  ++count_;
  sum_ += value;
  max_ = std::max(max_, value);
  if (stream_ == nullptr && budget.Take()) {
    // Records whether the values arrived out of order, so Percentile sorts only when it has to.
    if (!values_.empty() && value < values_.back()) sorted_ = false;
    values_.push_back(value);
    return;
  }
  if (stream_ == nullptr) Stream();
  stream_->Insert(value);
}

void Distribution::Stream() {
  if (stream_ != nullptr) return;
  stream_ =
      std::make_unique<stats::quantile::Stream>(std::move(stats::quantile::NewTargeted(kTargets).value));
  for (std::uint32_t v : values_) stream_->Insert(v);
  values_.clear();
  values_.shrink_to_fit();
}

std::uint32_t Distribution::Percentile(double p) const {
  if (count_ == 0) return 0;
  if (stream_ != nullptr) {
    // The stream's estimate is rounded and clamped to the range [0, max_].
    return std::min(max_, static_cast<std::uint32_t>(std::llround(std::max(0.0, stream_->Query(p)))));
  }
  if (!sorted_) {
    std::sort(values_.begin(), values_.end());
    sorted_ = true;
  }
  const auto n = static_cast<double>(values_.size());
  // With n = 4, p = 0.99 gives rank ceil(3.96) = 4 (the largest value) and p = 0.5 gives rank 2;
  // the 1e-9 keeps a product such as 0.95 * 20 = 19 from being rounded up to 20.
  auto rank = static_cast<std::size_t>(std::ceil(p * n - 1e-9));
  rank = std::clamp<std::size_t>(rank, 1, values_.size());
  return values_[rank - 1];
}

}  // namespace qv::report
