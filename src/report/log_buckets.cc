/*
 * Maps microsecond values to LogBuckets indices and back, and reads a percentile off the
 * cumulative counts.
 */
#include "report/log_buckets.h"

#include <bit>
#include <cmath>

namespace qv::report {

std::size_t LogBuckets::Index(std::uint32_t v) {
  if (v < 4) return v;
  const int e = 31 - std::countl_zero(v);
  // Values 0–3 get one bucket each. Above that, e is the top bit and the next two bits pick the
  // quarter: 13 (1101) gives 8 + 2 = 10, whose bounds are 12..13.
  return static_cast<std::size_t>(4 * (e - 1)) + ((v >> (e - 2)) & 3);
}

std::uint32_t LogBuckets::Lower(std::size_t i) {
  if (i < 4) return static_cast<std::uint32_t>(i);
  const std::size_t e = i / 4 + 1;
  return static_cast<std::uint32_t>((4 + i % 4) << (e - 2));
}

std::uint32_t LogBuckets::Upper(std::size_t i) {
  if (i < 4) return static_cast<std::uint32_t>(i);
  const std::size_t e = i / 4 + 1;
  return static_cast<std::uint32_t>(((std::uint64_t{5} + i % 4) << (e - 2)) - 1);
}

std::uint32_t LogBuckets::PercentileUpper(double p) const {
  if (total_ == 0) return 0;
  // For nearest rank, 200 values at p 0.99 give rank 198; the 1e-9 stops rounding error from
  // pushing an exact product up a rank.
  auto rank = static_cast<std::uint64_t>(std::ceil(p * static_cast<double>(total_) - 1e-9));
  if (rank < 1) rank = 1;
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    seen += counts_[i];
    if (seen >= rank) return Upper(i);
  }
  return Upper(kBuckets - 1);
}

}  // namespace qv::report
