/*
 * Inserts 64-bit keys by writing their fingerprint into one cell of each of seven rows, placed by
 * SketchLayout, and judges from what those cells held before whether the key was new. A default or
 * failed sketch has no cells; Update then answers Uncertain and changes nothing.
 */
#include "stats/set_sketch.h"

#include <algorithm>

namespace qv::stats {

qv::Result<SetSketch> SetSketch::NewSketch(int64_t n) {
  qv::Result<SetSketch> out;
  auto layout = SketchLayout::ForSize(n);
  if (!layout.ok()) {
    out.err = layout.err;
    return out;
  }
  out.value.layout_ = layout.value;
  out.value.s_ = TryAllocateCells<uint32_t>(layout.value.Cells());
  if (!out.value.s_) {
    out.err = SketchMemoryError(layout.value.Cells());
    return out;
  }
  // A first row of 11 gives (77 + 9) / 10 = 8, the ceiling of 7.7.
  out.value.capacity_ = (layout.value.RowSize(0) * 7 + 9) / 10;
  return out;
}

void SetSketch::Reset() {
  // A fresh block rather than zeroing this one: pages no key touches again stay out of memory.
  if (s_) s_ = AllocateCells<uint32_t>(layout_.Cells());
  usedLower_ = 0;
  usedUpper_ = 0;
}

uint32_t SetSketch::Fingerprint(uint64_t key) {
  if (auto low = static_cast<uint32_t>(key)) return low;
  if (auto high = static_cast<uint32_t>(key >> 32)) return high;
  return 0x89a50209;
}

SeenCertainty SetSketch::Update(uint64_t key) {
  SeenCertainty outcome = SeenCertainty::Uncertain;
  if (!s_) return outcome;
  const uint32_t f = Fingerprint(key);
  for (int row = 0; row < SketchLayout::kRows; ++row) {
    uint32_t& cell = s_[layout_.Cell(row, key)];
    // An empty cell in any row settles Unseen, even after an earlier row matched; Seen needs a
    // match and no empty cell.
    if (outcome != SeenCertainty::Unseen) {
      if (cell == 0) {
        outcome = SeenCertainty::Unseen;
      } else if (cell == f) {
        outcome = SeenCertainty::Seen;
      }
    }
    cell = f;
  }
  if (outcome == SeenCertainty::Unseen) ++usedLower_;
  if (outcome != SeenCertainty::Seen) ++usedUpper_;
  return outcome;
}

std::string SetSketch::String() const { return s_ ? layout_.Describe(s_.get()) : std::string(); }

}  // namespace qv::stats
