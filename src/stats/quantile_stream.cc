#include "stats/quantile_stream.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/format.h"

namespace qv::stats::quantile {

qv::Result<Stream> NewTargeted(std::span<const double> quantiles) {
  qv::Result<Stream> out;
  for (double q : quantiles) {
    if (!(q > 0 && q < 1)) {
      out.err = qv::Error::New(qv::Sprintf("quantile target %v is not strictly between 0 and 1", q));
      return out;
    }
  }
  out.value.targets_.assign(quantiles.begin(), quantiles.end());
  return out;
}

qv::Error Stream::SetEpsilon(double epsilon) {
  if (!(epsilon > 0) || std::isinf(epsilon))
    return qv::Error::New(qv::Sprintf("quantile error bound %v is not a positive number", epsilon));
  epsilon_ = epsilon;
  return {};
}

double Stream::invariant(double r, double n) const {
  double m = std::numeric_limits<double>::max();
  for (double q : targets_) {
    const double f = q * n <= r ? 2 * epsilon_ * r / q : 2 * epsilon_ * (n - r) / (1 - q);
    m = std::min(m, f);
  }
  return m;
}

void Stream::Insert(double v) {
  if (std::isnan(v)) return;  // it would break the ordering every later step relies on
  b_.push_back(v);
  sorted_ = false;
  if (b_.size() == kBufferCap) {
    flush();
    compress();
  }
}

void Stream::flush() {
  if (!sorted_) {
    std::sort(b_.begin(), b_.end());
    sorted_ = true;
  }
  merge();
  uncompressed_ += b_.size();
  b_.clear();
}

// Merges the sorted buffer into the summary from the back, in place: a buffered value goes after every
// summary sample not greater than it. One pass, no shifting.
void Stream::merge() {
  const std::size_t old = l_.size();
  const std::size_t k = b_.size();
  if (k == 0) return;
  l_.resize(old + k);
  std::size_t i = old;      // summary samples not yet placed: [0, i)
  std::size_t w = old + k;  // next free slot from the back
  // Width + Delta of the nearest summary sample above the value being placed: a value inserted below
  // it ranks at most as high as it does, less one. The invariant function would also bound the rank,
  // but below a target it allows more than n, and such a sample stops every later query at the
  // smallest values.
  double above = 0;
  for (std::size_t j = k; j-- > 0;) {
    const double v = b_[j];
    while (i > 0 && l_[i - 1].Value > v) {
      l_[--w] = l_[--i];
      above = l_[w].Width + l_[w].Delta;
    }
    // Appended after every summary sample, its rank is exact.
    l_[--w] = Sample{v, 1, i < old ? above - 1 : 0};
  }
  n_ += static_cast<double>(k);
}

void Stream::compress() {
  uncompressed_ = 0;
  if (l_.size() < 2) return;
  // Walk backwards folding each sample into the survivor after it while the invariant allows;
  // survivors are packed towards the back and moved to the front at the end.
  std::size_t x = l_.size() - 1;
  double r = n_ - 1 - l_[x].Width;
  for (std::size_t i = l_.size() - 1; i-- > 0;) {
    const Sample c = l_[i];
    if (c.Width + l_[x].Width + l_[x].Delta <= invariant(r, n_)) {
      l_[x].Width += c.Width;
    } else {
      l_[--x] = c;
    }
    r -= c.Width;
  }
  l_.erase(l_.begin(), l_.begin() + static_cast<std::ptrdiff_t>(x));
  // A merge needs room for a whole buffer; a stream at rest (one per query family) should not keep it.
  if (l_.capacity() > 4 * l_.size() + 64) l_.shrink_to_fit();
}

double Stream::Query(double q) {
  if (!(q >= 0)) q = 0;
  if (q > 1) q = 1;
  if (l_.empty()) {
    if (b_.empty()) return 0;
    if (!sorted_) {
      std::sort(b_.begin(), b_.end());
      sorted_ = true;
    }
    // The nearest rank, ceil(n * q); taking its integer part instead would answer the smaller of two
    // values for every quantile below 1.
    auto i = static_cast<std::size_t>(std::ceil(static_cast<double>(b_.size()) * q));
    if (i > 0) --i;
    return b_[i];
  }
  flush();
  // Answers queried between inserts must not let the summary grow without the compress a full buffer
  // would have brought.
  if (uncompressed_ >= kBufferCap) compress();
  double t = std::ceil(q * n_);
  t += std::ceil(invariant(t, n_) / 2);
  // Return the last sample that cannot lie above t. r counts the widths up to and including p: the
  // least rank c's predecessors hold.
  const Sample* p = &l_[0];
  double r = 0;
  for (std::size_t i = 1; i < l_.size(); ++i) {
    const Sample& c = l_[i];
    r += p->Width;
    if (r + c.Width + c.Delta > t) return p->Value;
    p = &c;
  }
  return p->Value;
}

void Stream::Reset() {
  l_.clear();
  n_ = 0;
  b_.clear();
  sorted_ = true;
  uncompressed_ = 0;
}

}  // namespace qv::stats::quantile
