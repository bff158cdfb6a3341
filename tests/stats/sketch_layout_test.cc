/*
 * Checks that SketchLayout turns a requested size into seven prime row sizes, counts their cells,
 * refuses sizes past its prime table, and places a key in each row at that row's offset plus the
 * key modulo the row's prime.
 */
#include "stats/sketch_layout.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace qv::stats {
namespace {

// Collects the size of each of the kRows rows for comparison with a case.
std::vector<uint32_t> RowSizes(const SketchLayout& layout) {
  std::vector<uint32_t> sizes(SketchLayout::kRows);
  for (int row = 0; row < SketchLayout::kRows; ++row) sizes[row] = layout.RowSize(row);
  return sizes;
}

TEST(SketchLayout, RowsAreTheSevenPrimesFromTenSeventhsOfTheSize) {
  struct Case {
    int64_t n;
    std::vector<uint32_t> rows;
  };
  // Rows start at the first prime at or above 10/7 of n: 128 * 10 / 7 = 182.9, and 191 is the
  // first prime above it; 0 and 1 both give 2 and the six primes after it.
  const Case cases[] = {
      {0, {2, 3, 5, 7, 11, 13, 17}},
      {1, {2, 3, 5, 7, 11, 13, 17}},
      {128, {191, 193, 197, 199, 211, 223, 227}},
      {7500, {10723, 10729, 10733, 10739, 10753, 10771, 10781}},
      {1048588, {1497983, 1497997, 1498001, 1498009, 1498027, 1498073, 1498097}},
  };
  for (const Case& c : cases) {
    auto layout = SketchLayout::ForSize(c.n);
    ASSERT_TRUE(layout.ok()) << c.n << ": " << layout.err.Message();
    EXPECT_EQ(RowSizes(layout.value), c.rows) << c.n;
    size_t cells = 0;
    for (uint32_t size : c.rows) cells += size;
    EXPECT_EQ(layout.value.Cells(), cells);
  }
}

TEST(SketchLayout, RefusesSizesThePrimeTableCannotServe) {
  // A negative size is refused with the same message as an oversized one.
  for (int64_t n : {int64_t{1048589}, int64_t{2000000}, int64_t{-1}}) {
    auto layout = SketchLayout::ForSize(n);
    ASSERT_FALSE(layout.ok()) << n;
    EXPECT_EQ(layout.err.Message(), "NewSketch unsupported size");
  }
}

// The cells are found by a multiply-and-correct modulo; it must agree with the plain one everywhere,
// above all at the extremes of the key range and near multiples of the row size.
TEST(SketchLayout, CellIsKeyModuloRowSizeWithinItsRow) {
  for (int64_t n : {int64_t{0}, int64_t{128}, int64_t{7500}, int64_t{1048588}}) {
    auto layout = SketchLayout::ForSize(n).value;
    // Seeding with n makes the random keys the same on every run.
    std::mt19937_64 rng(n);
    // Rows are laid out one after another, so a row's cells start at the sum of the earlier row
    // sizes.
    size_t offset = 0;
    for (int row = 0; row < SketchLayout::kRows; ++row) {
      const uint64_t p = layout.RowSize(row);
      std::vector<uint64_t> keys = {0,
                                    1,
                                    p - 1,
                                    p,
                                    p + 1,
                                    UINT64_MAX,
                                    UINT64_MAX - 1,
                                    UINT64_MAX - p,
                                    uint64_t{1} << 63,
                                    (uint64_t{1} << 63) - 1,
                                    uint64_t{1} << 32};
      // For each multiplier m, keys at, just below and just past a multiple of p are added, near
      // the top of the key range and at 2^20 times p.
      for (uint64_t m : {UINT64_MAX / p, UINT64_MAX / p - 1, uint64_t{1} << 20}) {
        keys.insert(keys.end(), {m * p, m * p - 1, m * p + p - 1});
      }
      for (int i = 0; i < 20000; ++i) keys.push_back(rng());
      for (uint64_t key : keys)
        ASSERT_EQ(layout.Cell(row, key), offset + key % p) << "n " << n << " key " << key;
      offset += p;
    }
  }
}

}  // namespace
}  // namespace qv::stats
