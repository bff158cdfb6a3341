#pragma once
// A fixed-size sketch that tells whether a 64-bit key was inserted before, and roughly how many distinct
// keys were inserted since the last reset.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "stats/sketch_cells.h"
#include "stats/sketch_layout.h"

namespace qv::stats {

// Outcome of one insertion.
enum class SeenCertainty : uint8_t {
  Unseen = 0,     // certainly new
  Uncertain = 1,  // may have been new
  Seen = 2,       // inserted before (or collided with a key that was)
};

// Seven rows of 32-bit fingerprints laid out like LastSeen32Sketch; 0 marks an empty cell. The number
// of distinct keys inserted since the last reset lies between UsedLower() and UsedUpper().
// Move-only, used by one task at a time; no locking.
class SetSketch {
 public:
  // A sketch without rows; only a placeholder.
  SetSketch() = default;
  SetSketch(SetSketch&&) = default;
  SetSketch& operator=(SetSketch&&) = default;

  // Rows as LastSeen32Sketch::NewSketch(n); Capacity() is the ceiling of 0.7 times the first row's size.
  static qv::Result<SetSketch> NewSketch(int64_t n);

  // All cells and both counters back to 0.
  void Reset();
  // Inserts `key`: see SeenCertainty. Unseen counts in both counters, Uncertain in UsedUpper only.
  SeenCertainty Update(uint64_t key);
  // "Modulus %d: %v\n" per row.
  std::string String() const;

  uint32_t Capacity() const { return capacity_; }
  uint32_t UsedLower() const { return usedLower_; }
  uint32_t UsedUpper() const { return usedUpper_; }
  const SketchLayout& Layout() const { return layout_; }

  // The 32-bit fingerprint stored for `key`: its low half, else its high half, else a fixed constant, so
  // that it is never 0 (the empty mark).
  static uint32_t Fingerprint(uint64_t key);

 private:
  SketchLayout layout_;
  CellBlock<uint32_t> s_;
  uint32_t capacity_ = 0;
  uint32_t usedLower_ = 0;
  uint32_t usedUpper_ = 0;
};

}  // namespace qv::stats
