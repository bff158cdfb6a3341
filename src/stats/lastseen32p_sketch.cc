/*
 * Implements the fingerprinted last-seen sketch, in which each cell packs a time stamp in its
 * upper 32 bits and the key's low 32 bits in its lower half. LookupAndUpdate first clamps the time
 * to the newest time seen, then classifies the key from each row's old cell and overwrites every
 * row. The used counters grow with each Unseen or non-Seen answer, for comparison against
 * Capacity.
 */
#include "stats/lastseen32p_sketch.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/format.h"

namespace qv::stats {

qv::Result<LastSeen32PSketch> LastSeen32PSketch::NewSketch(int64_t n) {
  qv::Result<LastSeen32PSketch> out;
  auto layout = SketchLayout::ForSize(n);
  if (!layout.ok()) {
    out.err = layout.err;
    return out;
  }
  out.value.layout_ = layout.value;
  out.value.s_ = TryAllocateCells<uint64_t>(layout.value.Cells());
  if (!out.value.s_) {
    out.err = SketchMemoryError(layout.value.Cells());
    return out;
  }
  // This is 70% of the first row, rounded up; for example, a first row of 191 gives (1337 + 9) /
  // 10 = 134.
  out.value.capacity_ = (layout.value.RowSize(0) * 7 + 9) / 10;
  return out;
}

void LastSeen32PSketch::Reset() {
  if (s_) std::fill_n(s_.get(), layout_.Cells(), uint64_t{0});
  usedLower_ = 0;
  usedUpper_ = 0;
  firstValue_ = 0;
  lastValue_ = 0;
}

LastSeen32PSketch::Lookup LastSeen32PSketch::LookupAndUpdate(uint64_t key, uint32_t value) {
  Lookup out{std::numeric_limits<uint32_t>::max(), SeenCertainty::Uncertain};
  if (!s_) return out;
  // A clock that steps back must not make a key look older than a sighting already recorded.
  if (firstValue_ == 0) {
    // A first value of 0 would leave firstValue_ looking unused, so it is stored as 1.
    firstValue_ = lastValue_ = value != 0 ? value : 1;
  } else if (value >= lastValue_) {
    lastValue_ = value;
  }
  const uint32_t fingerprint = static_cast<uint32_t>(key);
  const uint64_t stored = (uint64_t{lastValue_} << 32) | fingerprint;
  for (int row = 0; row < SketchLayout::kRows; ++row) {
    uint64_t& cell = s_[layout_.Cell(row, key)];
    // Once a row is empty the answer stays Unseen, and once a fingerprint matches it stays Seen;
    // in both cases later rows are only written.
    if (out.certainty != SeenCertainty::Unseen) {
      if (cell == 0) {
        out = {0, SeenCertainty::Unseen};
      } else if (out.certainty == SeenCertainty::Uncertain) {
        const auto time = static_cast<uint32_t>(cell >> 32);
        if (static_cast<uint32_t>(cell) == fingerprint) {
          out = {time, SeenCertainty::Seen};
        } else {
          out.last = std::min(out.last, time);
        }
      }
    }
    cell = stored;
  }
  if (out.certainty == SeenCertainty::Unseen) ++usedLower_;
  if (out.certainty != SeenCertainty::Seen) ++usedUpper_;
  return out;
}

std::string LastSeen32PSketch::String() const {
  std::string out;
  if (!s_) return out;
  for (int row = 0; row < SketchLayout::kRows; ++row) {
    const uint64_t* first = s_.get() + layout_.Cell(row, 0);  // key 0 sits in a row's first cell
    std::vector<uint64_t> cells(first, first + layout_.RowSize(row));
    out += qv::Sprintf("Modulus %d: %v\n", layout_.RowSize(row), cells);
  }
  return out;
}

}  // namespace qv::stats
