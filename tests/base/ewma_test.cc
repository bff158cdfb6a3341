/*
 * Pins the arithmetic of the qv::ewma moving averages. SimpleEWMA takes over the next value
 * whenever its average stands at 0, and otherwise blends each value in at weight 2/31.
 * VariableEWMA, built with a decay weight, reads 0 through its first ten values, starts from their
 * mean, and then blends at that weight. NewMovingAverage chooses between the two by age.
 */
#include "base/ewma.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::ewma {
namespace {

TEST(SimpleEWMA, FirstValueSetsTheAverageAndLaterOnesWeighTwoThirtyFirsts) {
  SimpleEWMA avg;
  EXPECT_EQ(avg.Value(), 0);
  avg.Add(10);
  EXPECT_EQ(avg.Value(), 10);
  avg.Add(41);  // 41 * 2/31 + 10 * 29/31 = 12
  EXPECT_NEAR(avg.Value(), 12, 1e-12);
  avg.Set(0);  // an average standing at 0 is taken over by the next value
  avg.Add(7);
  EXPECT_EQ(avg.Value(), 7);
}

TEST(VariableEWMA, ReadsZeroThroughTheWarmUpAndStartsFromTheMeanOfTheFirstTen) {
  VariableEWMA avg(1.0 / 3);
  for (int i = 0; i < 10; ++i) {
    avg.Add(3);
    EXPECT_EQ(avg.Value(), 0) << "after " << i + 1 << " values";
  }
  avg.Add(6);  // mean 3, then 3 * 2/3 + 6 * 1/3
  EXPECT_NEAR(avg.Value(), 4, 1e-12);
  avg.Add(0);
  // 8/3 = 4 * 2/3 + 0 * 1/3: a zero is blended in, not treated as a restart.
  EXPECT_NEAR(avg.Value(), 8.0 / 3, 1e-12);
}

TEST(VariableEWMA, SetEndsTheWarmUpButDoesNotRestartIt) {
  VariableEWMA early(1.0 / 3);
  early.Add(100);
  early.Set(5);
  EXPECT_EQ(early.Value(), 5);
  early.Add(2);  // the formula applies at once: 5 * 2/3 + 2 * 1/3
  EXPECT_NEAR(early.Value(), 4, 1e-12);

  VariableEWMA late(0.5);
  // Eleven values end the warm-up, so Set(8) replaces a live average and Add(0) gives 8 * 0.5 + 0
  // * 0.5 = 4.
  for (int i = 0; i < 11; ++i) late.Add(1);
  late.Set(8);
  late.Add(0);
  EXPECT_NEAR(late.Value(), 4, 1e-12);
}

TEST(VariableEWMA, TheCountDoesNotWrapIntoANewWarmUp) {
  VariableEWMA avg(0.1);
  // From the eleventh value on, every reading must stay 2; a 0 at any later point would mean the
  // warm-up had begun again.
  for (int i = 0; i < 1000; ++i) {
    avg.Add(2);
    if (i >= 10) {
      ASSERT_NEAR(avg.Value(), 2, 1e-9) << "after " << i + 1 << " values";
    }
  }
}

TEST(NewMovingAverage, AgeThirtyIsTheSimpleAverageAnyOtherAVariableOne) {
  struct Case {
    double age;
    bool simple;
    double after_eleven;  // Value() after ten 1s and one 4
  };
  // A variable average decays at 2 / (1 + age), so age 30 would give 2/31, the simple weight. Only
  // exactly 30 yields SimpleEWMA, though, as the 29.5 row with its 2/30.5 shows.
  const std::vector<Case> cases = {
      {30, true, 1 * 29.0 / 31 + 4 * 2.0 / 31},
      {5, false, 1 * 2.0 / 3 + 4 * 1.0 / 3},  // decay 2 / (1 + 5)
      {29.5, false, 1 * (1 - 2 / 30.5) + 4 * 2 / 30.5},
  };
  for (const Case& c : cases) {
    auto avg = NewMovingAverage(c.age);
    // The concrete type is checked with dynamic_cast, since NewMovingAverage returns a pointer to
    // the common base.
    EXPECT_EQ(dynamic_cast<SimpleEWMA*>(avg.get()) != nullptr, c.simple) << c.age;
    for (int i = 0; i < 10; ++i) avg->Add(1);
    EXPECT_EQ(avg->Value() != 0, c.simple) << c.age;  // only the simple one has no warm-up
    avg->Add(4);
    EXPECT_NEAR(avg->Value(), c.after_eleven, 1e-12) << c.age;
  }
}

}  // namespace
}  // namespace qv::ewma
