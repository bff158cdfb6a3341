#pragma once
// LogBuckets: counts of values (microseconds) in buckets that split every power of two in four, so a
// bucket's bounds are within 25% of each other. Fixed size; used for histograms and per-second
// percentiles where keeping every value is not wanted.

#include <array>
#include <cstdint>

namespace qv::report {

class LogBuckets {
 public:
  static constexpr std::size_t kBuckets = 124;

  static std::size_t Index(std::uint32_t v);
  // The smallest and largest value of bucket `i`.
  static std::uint32_t Lower(std::size_t i);
  static std::uint32_t Upper(std::size_t i);

  void Add(std::uint32_t v) {
    ++counts_[Index(v)];
    ++total_;
  }
  std::uint64_t Total() const { return total_; }
  std::uint32_t Count(std::size_t i) const { return counts_[i]; }
  // The upper bound of the bucket that holds the nearest-rank p-quantile; 0 when empty.
  std::uint32_t PercentileUpper(double p) const;

 private:
  std::array<std::uint32_t, kBuckets> counts_{};
  std::uint64_t total_ = 0;
};

}  // namespace qv::report
