#pragma once
// The row layout shared by the fixed-size sketches: seven rows of prime sizes over one cell block.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace qv::stats {

class SketchLayout {
 public:
  static constexpr int kRows = 7;
  // The largest size NewSketch accepts: larger ones need primes beyond the prime table.
  static constexpr int64_t kMaxSize = 1'048'588;

  // No rows, no cells.
  SketchLayout() = default;

  // Rows sized by the seven primes from ceil(n * 10 / 7) on; "NewSketch unsupported size" when the prime
  // table cannot give seven (n > kMaxSize) or n is negative.
  static qv::Result<SketchLayout> ForSize(int64_t n);

  uint32_t RowSize(int row) const { return rows_[row].size; }
  size_t Cells() const { return cells_; }

  // Index into the cell block of `key`'s cell in `row` (key modulo the row size).
  size_t Cell(int row, uint64_t key) const {
    const Row& r = rows_[row];
    return r.offset + Mod(key, r);
  }

  // "Modulus %d: %v\n" for each row, with the row size and its cells.
  std::string Describe(const uint32_t* cells) const;

 private:
  struct Row {
    uint32_t size = 0;
    uint32_t offset = 0;
    uint64_t inverse = 0;  // floor((2^64 - 1) / size)
  };

  // key % size by multiplication: the estimated quotient is low by at most one, so one conditional
  // subtraction corrects it. Sketch updates do seven of these per key.
  static uint64_t Mod(uint64_t key, const Row& row) {
    __extension__ using Uint128 = unsigned __int128;
    uint64_t q = static_cast<uint64_t>((static_cast<Uint128>(key) * row.inverse) >> 64);
    uint64_t r = key - q * row.size;
    return r >= row.size ? r - row.size : r;
  }

  std::array<Row, kRows> rows_{};
  size_t cells_ = 0;
};

}  // namespace qv::stats
