/*
 * Checks how SetSketch sizes itself from a requested key count, maps keys to fingerprints, and
 * reports each Update as Unseen, Seen or Uncertain while keeping a lower and an upper count of
 * distinct keys. Several cases use a size-1 sketch, whose rows are the primes 2 to 17, so that
 * colliding keys can be built by hand.
 */
#include "stats/set_sketch.h"

#include <gtest/gtest.h>

namespace qv::stats {
namespace {

TEST(SetSketch, SizesRowsLikeTheLastSeenSketchAndDerivesCapacity) {
  auto sketch = SetSketch::NewSketch(128);
  ASSERT_TRUE(sketch.ok());
  EXPECT_EQ(sketch.value.Layout().RowSize(0), 191u);
  // Capacity is 0.7 of the first row rounded up: 0.7 * 191 = 133.7, so 134; for size 1 the first
  // row is 2 and 1.4 rounds up to 2.
  EXPECT_EQ(sketch.value.Capacity(), 134u);                 // ceil(0.7 * 191)
  EXPECT_EQ(SetSketch::NewSketch(1).value.Capacity(), 2u);  // ceil(0.7 * 2)
  // 1048589 is one past the largest size SketchLayout accepts.
  auto refused = SetSketch::NewSketch(1048589);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err.Message(), "NewSketch unsupported size");
}

TEST(SetSketch, FingerprintIsNeverZero) {
  struct Case {
    uint64_t key;
    uint32_t fingerprint;
  };
  // The cases show the rule: the low 32 bits of the key, the high 32 bits when the low ones are
  // zero, and a fixed nonzero value for key 0.
  const Case cases[] = {
      {0, 0x89a50209},
      {uint64_t{1} << 32, 1},
      {0x0000000500000007, 7},
      {0xdeadbeef00000000, 0xdeadbeef},
      {0xffffffffffffffff, 0xffffffff},
  };
  for (const Case& c : cases) EXPECT_EQ(SetSketch::Fingerprint(c.key), c.fingerprint) << std::hex << c.key;
}

TEST(SetSketch, ZeroKeyIsStoredUnderItsConstantFingerprint) {
  auto sketch = SetSketch::NewSketch(1).value;
  sketch.Update(0);
  // The first row has two cells; key 0 lands in cell 0 under its constant fingerprint, printed in
  // decimal, and the untouched cell 1 prints as 0.
  EXPECT_EQ(sketch.String().substr(0, 34), "Modulus 2: [2309292553 0]\nModulus ");
}

TEST(SetSketch, OutcomesAndCountersBoundTheDistinctKeys) {
  auto sketch = SetSketch::NewSketch(128).value;
  EXPECT_EQ(sketch.Update(1000), SeenCertainty::Unseen);
  // A repeat is Seen and leaves both counts where they were, as the checks after the third Update
  // show.
  EXPECT_EQ(sketch.Update(1000), SeenCertainty::Seen);
  EXPECT_EQ(sketch.Update(2000), SeenCertainty::Unseen);
  EXPECT_EQ(sketch.UsedLower(), 2u);
  EXPECT_EQ(sketch.UsedUpper(), 2u);
  sketch.Reset();
  EXPECT_EQ(sketch.UsedLower(), 0u);
  EXPECT_EQ(sketch.UsedUpper(), 0u);
  EXPECT_EQ(sketch.Update(1000), SeenCertainty::Unseen);
}

TEST(SetSketch, AKeyWhoseCellsAllHoldOtherFingerprintsIsUncertain) {
  auto sketch = SetSketch::NewSketch(1).value;             // rows 2 ... 17
  // The shift is a multiple of every row size, so the shifted key has the same residue in each
  // row, while its low 32 bits, the fingerprint, differ.
  const uint64_t shift = 2ull * 3 * 5 * 7 * 11 * 13 * 17;  // same cells, other fingerprint
  EXPECT_EQ(sketch.Update(5), SeenCertainty::Unseen);
  EXPECT_EQ(sketch.Update(5 + shift), SeenCertainty::Uncertain);
  // An Uncertain update raises only the upper bound.
  EXPECT_EQ(sketch.UsedLower(), 1u);
  EXPECT_EQ(sketch.UsedUpper(), 2u);
  // The second key overwrote every cell, so the first now looks merely possible, not seen.
  EXPECT_EQ(sketch.Update(5), SeenCertainty::Uncertain);
  // The previous Update rewrote every cell with key 5's fingerprint, so this one is Seen.
  EXPECT_EQ(sketch.Update(5), SeenCertainty::Seen);
  EXPECT_EQ(sketch.UsedLower(), 1u);
  EXPECT_EQ(sketch.UsedUpper(), 3u);
}

TEST(SetSketch, AnEmptyCellInALaterRowOverridesAnEarlierMatch) {
  auto sketch = SetSketch::NewSketch(1).value;  // rows 2 ... 17
  EXPECT_EQ(sketch.Update(5), SeenCertainty::Unseen);
  // Same fingerprint (5) and the same cell in the 2-row as key 5, but another (empty) cell in the 3-row.
  const uint64_t twin = uint64_t{1} << 32 | 5;
  ASSERT_EQ(twin % 2, 5u % 2);
  ASSERT_NE(twin % 3, 5u % 3);
  // The empty cell in the 3-row makes the key Unseen despite the match in the 2-row, and it counts
  // in both bounds.
  EXPECT_EQ(sketch.Update(twin), SeenCertainty::Unseen);
  EXPECT_EQ(sketch.UsedLower(), 2u);
  EXPECT_EQ(sketch.UsedUpper(), 2u);
}

}  // namespace
}  // namespace qv::stats
