/*
 * Builds the row layout from the prime table and prints a cell block row by row. Rows lie one
 * after another in a single block, so each offset is the sum of the earlier sizes.
 */
#include "stats/sketch_layout.h"

#include <cmath>
#include <limits>

#include "base/format.h"
#include "stats/primes.h"

namespace qv::stats {

qv::Result<SketchLayout> SketchLayout::ForSize(int64_t n) {
  qv::Result<SketchLayout> out;
  // A negative size would wrap to an enormous start; refuse it like any other size the table cannot give.
  std::vector<uint32_t> primes;
  if (n >= 0)
    primes = GetPrimesFrom(static_cast<uint64_t>(std::ceil(static_cast<double>(n) * 10 / 7)), kRows);
  if (primes.size() < static_cast<size_t>(kRows)) {
    out.err = qv::Error::New("NewSketch unsupported size");
    return out;
  }
  size_t offset = 0;
  for (int i = 0; i < kRows; ++i) {
    Row& row = out.value.rows_[i];
    row.size = primes[i];
    row.offset = static_cast<uint32_t>(offset);
    row.inverse = std::numeric_limits<uint64_t>::max() / row.size;
    offset += row.size;
  }
  out.value.cells_ = offset;
  return out;
}

std::string SketchLayout::Describe(const uint32_t* cells) const {
  std::string out;
  for (const Row& row : rows_) {
    // A default layout has rows of size 0 and so prints nothing.
    if (row.size == 0) break;
    std::vector<uint32_t> values(cells + row.offset, cells + row.offset + row.size);
    out += qv::Sprintf("Modulus %d: %v\n", row.size, values);
  }
  return out;
}

}  // namespace qv::stats
