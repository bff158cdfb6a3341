#include "stats/lastseen32_sketch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "stats/address_space_limit.h"
#include "stats/sketch_layout.h"

namespace qv::stats {
namespace {

// Rows 2, 3, 5, 7, 11, 13, 17: small enough to place collisions by hand.
LastSeen32Sketch Tiny() {
  auto sketch = LastSeen32Sketch::NewSketch(1);
  EXPECT_TRUE(sketch.ok());
  return sketch.value;
}

constexpr uint64_t kAllRows = 2ull * 3 * 5 * 7 * 11 * 13 * 17;  // a key that shares every cell of key 0

TEST(LastSeen32Sketch, RefusesOversizedSketches) {
  EXPECT_TRUE(LastSeen32Sketch::NewSketch(1048588).ok());
  auto refused = LastSeen32Sketch::NewSketch(1048589);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err.Message(), "NewSketch unsupported size");
}

// A host short of memory gets an error, which turns the feature off, instead of a throw in its task.
TEST(LastSeen32Sketch, MemoryThatCannotBeHadIsAnError) {
  if (!testing::kAddressSpaceLimitWorks) GTEST_SKIP() << "the sanitizers need their address space";
  EXPECT_EXIT(
      {
        if (!testing::LimitAddressSpace(std::size_t{4} << 20)) std::_Exit(2);
        auto r = LastSeen32Sketch::NewSketch(SketchLayout::kMaxSize);
        std::fputs(r.err.Message().c_str(), stderr);
        std::_Exit(r.ok() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "NewSketch: no memory for [0-9]+ cells");
}

TEST(LastSeen32Sketch, LookupGivesTheLastValueOfAKeyAndZeroForUnknownKeys) {
  auto sketch = LastSeen32Sketch::NewSketch(128).value;
  EXPECT_EQ(sketch.Lookup(42), 0u);
  EXPECT_FALSE(sketch.Update(42, 100));  // its cells were empty
  EXPECT_EQ(sketch.Lookup(42), 100u);
  EXPECT_TRUE(sketch.Update(42, 200));  // every overwritten cell was set
  EXPECT_EQ(sketch.Lookup(42), 200u);
  EXPECT_EQ(sketch.Lookup(43), 0u);
}

TEST(LastSeen32Sketch, CollisionsResolveToTheMinimumAndAnEmptyCellMeansUnseen) {
  LastSeen32Sketch sketch = Tiny();
  // Key 1 and key 1 + 2*3*5*7*11*13 share every row but the last (17).
  const uint64_t partner = 1 + 2ull * 3 * 5 * 7 * 11 * 13;
  sketch.Update(1, 50);
  EXPECT_EQ(sketch.Lookup(partner), 0u);  // its row-17 cell is still empty
  EXPECT_FALSE(sketch.Update(partner, 70));
  EXPECT_EQ(sketch.Lookup(partner), 70u);
  EXPECT_EQ(sketch.Lookup(1), 50u);  // its own row-17 cell still holds 50, the minimum
  sketch.Update(kAllRows, 90);       // overwrites every cell of key 0 only
  EXPECT_EQ(sketch.Lookup(0), 90u);
}

TEST(LastSeen32Sketch, LookupAndUpdateReturnsTheOldMinimumAndWritesEveryRow) {
  LastSeen32Sketch sketch = Tiny();
  EXPECT_EQ(sketch.LookupAndUpdate(7, 10), 0u);
  EXPECT_EQ(sketch.LookupAndUpdate(7, 20), 10u);
  EXPECT_EQ(sketch.Lookup(7), 20u);
  sketch.Update(7 + kAllRows / 17, 5);  // same cells as 7 except row 17: lowers six of them
  EXPECT_EQ(sketch.LookupAndUpdate(7, 30), 5u);
  EXPECT_EQ(sketch.Lookup(7), 30u);
}

TEST(LastSeen32Sketch, ResetEmptiesAndCopiesShareTheCells) {
  LastSeen32Sketch sketch = Tiny();
  LastSeen32Sketch copy = sketch;
  sketch.Update(3, 9);
  EXPECT_EQ(copy.Lookup(3), 9u);
  copy.Reset();
  EXPECT_EQ(sketch.Lookup(3), 0u);
}

TEST(LastSeen32Sketch, StringListsEveryRowWithItsModulus) {
  LastSeen32Sketch sketch = Tiny();
  sketch.Update(4, 9);
  EXPECT_EQ(sketch.String(),
            "Modulus 2: [9 0]\n"
            "Modulus 3: [0 9 0]\n"
            "Modulus 5: [0 0 0 0 9]\n"
            "Modulus 7: [0 0 0 0 9 0 0]\n"
            "Modulus 11: [0 0 0 0 9 0 0 0 0 0 0]\n"
            "Modulus 13: [0 0 0 0 9 0 0 0 0 0 0 0 0]\n"
            "Modulus 17: [0 0 0 0 9 0 0 0 0 0 0 0 0 0 0 0 0]\n");
}

}  // namespace
}  // namespace qv::stats
