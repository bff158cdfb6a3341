#pragma once
// A fixed-size sketch that remembers, per 64-bit key, the last time stamp written for it.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "stats/sketch_layout.h"

namespace qv::stats {

// Seven rows of 32-bit cells; a key's cell in row i is key modulo the row size. A cell holds a time stamp
// in the user's unit (seconds or minutes), 0 meaning empty. Colliding keys overwrite each other, so a
// lookup may return a newer time than the key's own, never an older one unless all its cells were
// overwritten by older stamps. Memory is fixed at creation and old entries fade as keys overwrite them.
//
// A copy is a second handle on the same cells (the cells are shared), like a slice. No locking: a
// sketch and its copies must be used by one task at a time.
class LastSeen32Sketch {
 public:
  // A sketch without rows: Lookup gives 0, updates change nothing. Only a placeholder.
  LastSeen32Sketch() = default;

  // Rows sized by the seven primes from ceil(n * 10 / 7) on, e.g. n = 128 gives 191 ... 227 cells.
  // Fails with "NewSketch unsupported size" above SketchLayout::kMaxSize.
  static qv::Result<LastSeen32Sketch> NewSketch(int64_t n);

  // Every cell back to 0.
  void Reset();
  // Writes `value` into the key's cell of every row; true if every overwritten cell was non-zero.
  bool Update(uint64_t key, uint32_t value);
  // The minimum of the key's cells in row order; 0 as soon as an empty cell is met.
  uint32_t Lookup(uint64_t key) const;
  // The minimum of the key's old cells (0 if any was empty), with `value` written into all of them.
  uint32_t LookupAndUpdate(uint64_t key, uint32_t value);
  // "Modulus %d: %v\n" per row.
  std::string String() const;

  const SketchLayout& Layout() const { return layout_; }

 private:
  SketchLayout layout_;
  std::shared_ptr<uint32_t[]> cells_;
};

}  // namespace qv::stats
