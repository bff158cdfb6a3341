/*
 * Implements the last-seen sketch over an array of 32-bit cells sized by SketchLayout, shared
 * between copies. Each operation maps a key to one cell per row through layout_.Cell(row, key). A
 * sketch without cells answers 0 and ignores writes.
 */
#include "stats/lastseen32_sketch.h"

#include <algorithm>

#include "stats/sketch_cells.h"

namespace qv::stats {

qv::Result<LastSeen32Sketch> LastSeen32Sketch::NewSketch(int64_t n) {
  qv::Result<LastSeen32Sketch> out;
  auto layout = SketchLayout::ForSize(n);
  if (!layout.ok()) {
    out.err = layout.err;
    return out;
  }
  out.value.layout_ = layout.value;
  CellBlock<uint32_t> cells = TryAllocateCells<uint32_t>(layout.value.Cells());
  if (!cells) {
    // Allocation failure is returned as an error naming the cell count rather than thrown.
    out.err = SketchMemoryError(layout.value.Cells());
    return out;
  }
  out.value.cells_ = std::shared_ptr<uint32_t[]>(std::move(cells));
  return out;
}

void LastSeen32Sketch::Reset() {
  if (cells_) std::fill_n(cells_.get(), layout_.Cells(), 0u);
}

bool LastSeen32Sketch::Update(uint64_t key, uint32_t value) {
  if (!cells_) return false;
  bool all_set = true;
  for (int row = 0; row < SketchLayout::kRows; ++row) {
    uint32_t& cell = cells_.get()[layout_.Cell(row, key)];
    all_set = all_set && cell != 0;
    cell = value;
  }
  return all_set;
}

uint32_t LastSeen32Sketch::Lookup(uint64_t key) const {
  if (!cells_) return 0;
  const uint32_t* cells = cells_.get();
  uint32_t min = cells[layout_.Cell(0, key)];
  // Stops reading rows once a cell is 0, because no later cell can make the minimum smaller.
  for (int row = 1; row < SketchLayout::kRows && min != 0; ++row)
    min = std::min(min, cells[layout_.Cell(row, key)]);
  return min;
}

uint32_t LastSeen32Sketch::LookupAndUpdate(uint64_t key, uint32_t value) {
  if (!cells_) return 0;
  // Starts at the largest value so the first row replaces it; an empty cell drives the result to
  // 0, but every row is still overwritten.
  uint32_t min = UINT32_MAX;
  for (int row = 0; row < SketchLayout::kRows; ++row) {
    uint32_t& cell = cells_.get()[layout_.Cell(row, key)];
    min = std::min(min, cell);
    cell = value;
  }
  return min;
}

std::string LastSeen32Sketch::String() const {
  return cells_ ? layout_.Describe(cells_.get()) : std::string();
}

}  // namespace qv::stats
