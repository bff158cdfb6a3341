#include "stats/lastseen32p_sketch.h"

#include <gtest/gtest.h>

namespace qv::stats {
namespace {

// Rows 2, 3, 5, 7, 11, 13, 17: small enough to place collisions by hand.
LastSeen32PSketch Tiny() {
  auto sketch = LastSeen32PSketch::NewSketch(1);
  EXPECT_TRUE(sketch.ok());
  return std::move(sketch.value);
}

constexpr uint64_t kAllRows = 2ull * 3 * 5 * 7 * 11 * 13 * 17;  // a key that shares every cell of key 0

using Lookup = LastSeen32PSketch::Lookup;

void ExpectLookup(const Lookup& got, uint32_t last, SeenCertainty certainty, const char* what) {
  EXPECT_EQ(got.last, last) << what;
  EXPECT_EQ(got.certainty, certainty) << what;
}

TEST(LastSeen32PSketch, SizesAndRefusals) {
  EXPECT_EQ(Tiny().Capacity(), 2u);                                     // (2 * 7 + 9) / 10
  EXPECT_EQ(LastSeen32PSketch::NewSketch(128).value.Capacity(), 134u);  // (191 * 7 + 9) / 10
  auto refused = LastSeen32PSketch::NewSketch(1048589);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err.Message(), "NewSketch unsupported size");
}

TEST(LastSeen32PSketch, AKeySeenAgainGivesItsLastTime) {
  auto sketch = LastSeen32PSketch::NewSketch(7500).value;
  ExpectLookup(sketch.LookupAndUpdate(42, 100), 0, SeenCertainty::Unseen, "first sighting");
  ExpectLookup(sketch.LookupAndUpdate(42, 130), 100, SeenCertainty::Seen, "second");
  ExpectLookup(sketch.LookupAndUpdate(42, 131), 130, SeenCertainty::Seen, "third");
  EXPECT_EQ(sketch.UsedLower(), 1u);
  EXPECT_EQ(sketch.UsedUpper(), 1u);
}

TEST(LastSeen32PSketch, CollisionsAreToldApartByTheFingerprint) {
  LastSeen32PSketch sketch = Tiny();
  sketch.LookupAndUpdate(0, 100);
  sketch.LookupAndUpdate(2, 200);  // takes over key 0's row-2 cell only
  // Key 0's row-2 cell now holds another key at 200, its row-3 cell its own sighting at 100.
  ExpectLookup(sketch.LookupAndUpdate(0, 300), 100, SeenCertainty::Seen, "own cell after a foreign one");

  LastSeen32PSketch other = Tiny();
  other.LookupAndUpdate(0, 100);
  other.LookupAndUpdate(2, 200);
  // kAllRows shares every cell of key 0 but not its fingerprint: the oldest foreign time.
  ExpectLookup(other.LookupAndUpdate(kAllRows, 400), 100, SeenCertainty::Uncertain, "foreign cells only");
  EXPECT_EQ(other.UsedLower(), 2u);
  EXPECT_EQ(other.UsedUpper(), 3u);

  LastSeen32PSketch third = Tiny();
  third.LookupAndUpdate(5, 100);
  // Same low 32 bits and the same cells in every row but the last (17): one empty cell means unseen.
  const uint64_t twin = 5 + 15015ull * (uint64_t{1} << 32);
  ExpectLookup(third.LookupAndUpdate(twin, 110), 0, SeenCertainty::Unseen, "fingerprint match, one empty");
}

TEST(LastSeen32PSketch, StoredTimesNeverGoBackwards) {
  LastSeen32PSketch sketch = Tiny();
  sketch.LookupAndUpdate(1, 0);  // a first time of 0 is stored as 1
  ExpectLookup(sketch.LookupAndUpdate(1, 5), 1, SeenCertainty::Seen, "zero first time");
  sketch.LookupAndUpdate(3, 100);
  sketch.LookupAndUpdate(4, 50);  // stored as 100
  ExpectLookup(sketch.LookupAndUpdate(4, 60), 100, SeenCertainty::Seen, "earlier time");

  sketch.Reset();  // forgets the newest time as well
  EXPECT_EQ(sketch.UsedLower(), 0u);
  EXPECT_EQ(sketch.UsedUpper(), 0u);
  ExpectLookup(sketch.LookupAndUpdate(4, 20), 0, SeenCertainty::Unseen, "after reset");
  ExpectLookup(sketch.LookupAndUpdate(4, 30), 20, SeenCertainty::Seen, "time after reset");
}

TEST(LastSeen32PSketch, StringListsEveryRowWithItsModulus) {
  LastSeen32PSketch sketch = Tiny();
  sketch.LookupAndUpdate(4, 9);  // 9 << 32 | 4
  EXPECT_EQ(sketch.String(),
            "Modulus 2: [38654705668 0]\n"
            "Modulus 3: [0 38654705668 0]\n"
            "Modulus 5: [0 0 0 0 38654705668]\n"
            "Modulus 7: [0 0 0 0 38654705668 0 0]\n"
            "Modulus 11: [0 0 0 0 38654705668 0 0 0 0 0 0]\n"
            "Modulus 13: [0 0 0 0 38654705668 0 0 0 0 0 0 0 0]\n"
            "Modulus 17: [0 0 0 0 38654705668 0 0 0 0 0 0 0 0 0 0 0 0]\n");
}

}  // namespace
}  // namespace qv::stats
