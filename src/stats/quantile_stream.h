#pragma once
// Targeted quantiles of a stream of values in bounded memory, with a bounded rank error.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "base/error.h"

namespace qv::stats::quantile {

// One entry of the summary: a value standing for Width observations whose rank is known to within
// Delta (g and Δ of the biased-quantile summaries of Cormode, Korn, Muthukrishnan and Srivastava).
struct Sample {
  double Value = 0;
  double Width = 0;
  double Delta = 0;
};
using Samples = std::vector<Sample>;

// Values go into a sort buffer of kBufferCap; each full buffer is merged into the summary, which is
// then compressed as far as the error bound allows. For each target quantile q, Query(q) answers a value
// whose rank lies within about epsilon * n of q * n (n values held; a little more just below the target
// when epsilon is near (1 - q) / 2, and up to two ranks of rounding). With epsilon at or above 1 - q the
// allowance reaches the top rank, so such a target is answered by the largest values. Other quantiles are
// answered without a promise. Until the first merge, queries read the sorted buffer: the exact nearest
// rank (the ten values 1..10 give 10 for 0.99).
//
// Memory: the buffer plus a summary bounded by the error bound (it grows with the logarithm of n, not
// with n). Reset() empties both and keeps their storage for the next round.
// Owned by one task at a time; no locking.
class Stream {
 public:
  static constexpr std::size_t kBufferCap = 500;
  static constexpr double kDefaultEpsilon = 0.01;

  // Adds one observation. NaN has no rank and is ignored.
  void Insert(double v);
  // The estimated q-quantile; 0 for an empty stream. q is taken within [0, 1] (NaN as 0). Merges the
  // buffer into the summary once anything has been merged before.
  double Query(double q);
  // Forgets every observation.
  void Reset();
  // Observations held: buffered plus merged.
  int64_t Count() const { return static_cast<int64_t>(b_.size()) + static_cast<int64_t>(n_); }

  // Changes the error bound; refuses one that is not a positive number, keeping the old one.
  qv::Error SetEpsilon(double epsilon);
  double Epsilon() const { return epsilon_; }

  // The summary as it stands (buffered values are not in it).
  std::span<const Sample> Summary() const { return l_; }
  std::size_t Buffered() const { return b_.size(); }
  // Heap bytes held by the buffer and the summary.
  std::size_t MemoryBytes() const { return b_.capacity() * sizeof(double) + l_.capacity() * sizeof(Sample); }

 private:
  friend qv::Result<Stream> NewTargeted(std::span<const double> quantiles);

  // The invariant: the largest Width + Delta a summary sample at rank r may have among n values.
  double invariant(double r, double n) const;
  void flush();
  void merge();
  void compress();

  // The summary.
  double epsilon_ = kDefaultEpsilon;
  double n_ = 0;  // total width merged
  Samples l_;     // ordered by Value
  std::vector<double> targets_;
  // The sort buffer: values only, since a buffered observation always has width 1 and delta 0.
  std::vector<double> b_;
  bool sorted_ = true;
  std::size_t uncompressed_ = 0;  // samples merged since the last compress
};

// A stream for the given target quantiles, each strictly between 0 and 1, with the default bound.
qv::Result<Stream> NewTargeted(std::span<const double> quantiles);
inline qv::Result<Stream> NewTargeted(std::initializer_list<double> quantiles) {
  return NewTargeted(std::span<const double>(quantiles.begin(), quantiles.size()));
}

}  // namespace qv::stats::quantile
