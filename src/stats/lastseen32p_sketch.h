#pragma once
// A fixed-size sketch that remembers, per 64-bit key, the last time it was seen, and tells a key's own
// entry from a colliding key's by a 32-bit fingerprint.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "stats/set_sketch.h"
#include "stats/sketch_cells.h"
#include "stats/sketch_layout.h"

namespace qv::stats {

// Seven rows of 64-bit cells laid out like LastSeen32Sketch. A cell holds a time stamp in its upper half
// and the key's low 32 bits in its lower half; 0 marks an empty cell. Stored times never go backwards:
// a time older than the newest one written is stored as the newest one.
// Move-only, used by one task at a time; no locking.
class LastSeen32PSketch {
 public:
  // A sketch without rows; only a placeholder.
  LastSeen32PSketch() = default;
  LastSeen32PSketch(LastSeen32PSketch&&) = default;
  LastSeen32PSketch& operator=(LastSeen32PSketch&&) = default;

  // Rows as LastSeen32Sketch::NewSketch(n); fails with "NewSketch unsupported size" where that does.
  static qv::Result<LastSeen32PSketch> NewSketch(int64_t n);

  // Writes the time `value` (see above; 0 counts as 1 on first use) into the key's cell of every row and
  // returns what the old cells said: Seen with the time of the first cell holding the key's fingerprint,
  // Uncertain with the oldest time among cells of other keys, or Unseen with 0 if any cell was empty.
  // Unseen counts in both UsedLower() and UsedUpper(), Uncertain in UsedUpper() only.
  struct Lookup {
    uint32_t last = 0;
    SeenCertainty certainty = SeenCertainty::Unseen;
  };
  Lookup LookupAndUpdate(uint64_t key, uint32_t value);

  // All cells, both counters and the remembered first and last times back to 0.
  void Reset();
  // "Modulus %d: %v\n" per row, each cell as its 64-bit number.
  std::string String() const;

  // (first row size * 7 + 9) / 10.
  uint32_t Capacity() const { return capacity_; }
  uint32_t UsedLower() const { return usedLower_; }
  uint32_t UsedUpper() const { return usedUpper_; }
  const SketchLayout& Layout() const { return layout_; }

 private:
  SketchLayout layout_;
  CellBlock<uint64_t> s_;
  uint32_t capacity_ = 0;
  uint32_t usedLower_ = 0;
  uint32_t usedUpper_ = 0;
  uint32_t firstValue_ = 0;
  uint32_t lastValue_ = 0;
};

}  // namespace qv::stats
