/*
 * Tests ProbabilityFilter, which keeps each family's last-seen second in a LastSeen32Sketch and
 * adds 0x02 when a sample is won. A family seen for the first time wins whatever the draw. A
 * returning family wins when elapsed/360 ≥ 1 − u for its draw u, and its time is refreshed whether
 * it wins or loses. A second event in the same second, or an event marked 0x20 without 0x04 inside
 * the interval, is left alone without a draw. Wins are capped at five per second, and lost draws
 * do not count against that cap.
 */
#include "query/probability_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>

#include "test_event.h"

namespace qv::query {
namespace {

using testing::At;
using testing::TestEvent;

constexpr int64_t kT = testing::kMinuteStart;
constexpr double kInterval = 360;

// Hands out scripted draws and counts them; running out of script fails the test.
class Draws {
 public:
  // Each returned source holds a copy of the shared state pointer, so the test can keep adding
  // draws and reading the count after handing the source to a filter.
  UniformSource Source() {
    return [state = state_] {
      EXPECT_FALSE(state->script.empty()) << "unexpected draw";
      ++state->drawn;
      // An empty script has already failed the test above; 0.0 is returned only so the filter can
      // carry on.
      if (state->script.empty()) return 0.0;
      double u = state->script.front();
      state->script.pop_front();
      return u;
    };
  }
  void Add(std::initializer_list<double> u) { state_->script.insert(state_->script.end(), u); }
  int drawn() const { return state_->drawn; }

 private:
  struct State {
    std::deque<double> script;
    int drawn = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class ProbabilityFilterTest : public ::testing::Test {
 protected:
  // draws_ and sketch_ are declared before filter_, so both already exist when the filter is built
  // from them.
  ProbabilityFilterTest()
      : sketch_(stats::LastSeen32Sketch::NewSketch(7500).value),
        filter_(kInterval, sketch_, draws_.Source()) {}

  Result Check(uint64_t id, int64_t second, Result prior = Result()) {
    TestEvent event;
    event.query_id = id;
    // Events fall 0.3 s into the given second; the sketch stores whole seconds, so Lookup returns
    // the second itself.
    return filter_.Check(At(second, 300'000'000), event, prior);
  }

  Draws draws_;
  stats::LastSeen32Sketch sketch_;  // shares its cells with the filter's sketch
  ProbabilityFilter filter_;
};

TEST_F(ProbabilityFilterTest, AFamilySeenForTheFirstTimeIsSampledWithCertainty) {
  draws_.Add({0.0});  // the least favourable draw
  EXPECT_EQ(Check(1, kT).Bits(), Result::kSample);
  EXPECT_EQ(sketch_.Lookup(1), static_cast<uint32_t>(kT));
}

TEST_F(ProbabilityFilterTest, ASecondEventInTheSameSecondIsLeftAloneWithoutRefreshing) {
  draws_.Add({0.0});
  Check(1, kT);
  // The prior 0x20 comes back untouched, and the draw count stays at 1.
  EXPECT_EQ(Check(1, kT, Result(0x20)).Bits(), 0x20);
  EXPECT_EQ(draws_.drawn(), 1);
  EXPECT_EQ(sketch_.Lookup(1), static_cast<uint32_t>(kT));
}

TEST_F(ProbabilityFilterTest, WinsWhenTheTimeSinceLastSeenOverTheIntervalReachesOneMinusTheDraw) {
  struct Case {
    int64_t elapsed;
    double u;
    bool sampled;
  };
  // For example, 36/360 = 0.1 and 1 − 0.9 = 0.1, so equality wins; 180/360 = 0.5 wins with u =
  // 0.5, while 179 s does not.
  const Case cases[] = {
      {36, 0.9, true},                                         // 0.1 >= 1 - 0.9
      {36, 0.89, false},                                       // 0.1 <  0.11
      {180, 0.5, true},  {179, 0.5, false}, {360, 0.0, true},  // a whole interval: certain
      {1000, 0.0, true}, {1, 0.997, false},                    // 1/360 < 0.003
  };
  uint64_t id = 100;
  for (const Case& c : cases) {
    ++id;
    draws_.Add({0.0});
    // Each case uses a fresh family first seen 10 s after the previous one, so the per-second
    // budget never decides a case.
    const int64_t first = kT + 10 * static_cast<int64_t>(id);
    Check(id, first);
    draws_.Add({c.u});
    EXPECT_EQ(Check(id, first + c.elapsed).Sample(), c.sampled) << c.elapsed << " " << c.u;
    // Won or lost, the family's time is refreshed.
    EXPECT_EQ(sketch_.Lookup(id), static_cast<uint32_t>(first + c.elapsed));
  }
}

TEST_F(ProbabilityFilterTest, AnUnimportantEventWithinTheIntervalNeitherDrawsNorRefreshes) {
  draws_.Add({0.0});
  Check(1, kT);
  // At 100 s the event is inside the 360 s interval and carries 0x20 without 0x04, so no draw is
  // made and the stored time stays kT.
  EXPECT_EQ(Check(1, kT + 100, Result(0x20)).Bits(), 0x20);
  EXPECT_EQ(draws_.drawn(), 1);
  EXPECT_EQ(sketch_.Lookup(1), static_cast<uint32_t>(kT));
  // An important one is not unimportant, whatever bit 0x20 says.
  draws_.Add({0.5});
  // This lost draw still refreshed the family's time to kT+100.
  EXPECT_EQ(Check(1, kT + 100, Result(0x24)).Bits(), 0x24);  // 100/360 < 1 - 0.5: lost
  EXPECT_EQ(draws_.drawn(), 2);
  // After a whole interval the unimportant event takes part again.
  draws_.Add({0.0});
  // Counted from that refresh, kT+460 is a whole interval later, so the event draws; with u = 0 it
  // wins, and 0x20 becomes 0x22.
  EXPECT_EQ(Check(1, kT + 100 + 360, Result(0x20)).Bits(), 0x22);
}

TEST_F(ProbabilityFilterTest, AtMostFiveDrawsWinPerSecondAndTheBudgetReturnsNextSecond) {
  for (uint64_t id = 1; id <= 7; ++id) {
    draws_.Add({0.0});
    // Seven new families arrive in one second: the first five win, and the sixth and seventh find
    // the budget spent.
    EXPECT_EQ(Check(id, kT).Sample(), id <= 5) << id;
  }
  // Families 6 and 7 lost for lack of budget but were remembered as seen.
  EXPECT_EQ(sketch_.Lookup(7), static_cast<uint32_t>(kT));
  draws_.Add({0.0, 0.0});
  // Family 6 was recorded at kT, so one second later 1/360 is far below 1 − 0 and it loses.
  EXPECT_FALSE(Check(6, kT + 1).Sample());  // 1/360 is no win
  EXPECT_TRUE(Check(8, kT + 1).Sample());   // a new family, a new second's budget
}

TEST(ProbabilityFilter, LostDrawsDoNotUseTheBudget) {
  Draws draws;
  // A separate filter with a smaller sketch, so no fixture state carries over.
  ProbabilityFilter filter(kInterval, stats::LastSeen32Sketch::NewSketch(128).value, draws.Source());
  TestEvent event;
  for (uint64_t id = 1; id <= 5; ++id) {
    event.query_id = id;
    draws.Add({0.0});
    filter.Check(At(kT), event, Result());
  }
  // All five families again 10 s later: every draw lost.
  for (uint64_t id = 1; id <= 5; ++id) {
    event.query_id = id;
    draws.Add({0.0});
    // 10/360 is below 1 − 0, so each of the five returning families loses at kT+10.
    EXPECT_FALSE(filter.Check(At(kT + 10), event, Result()).Sample());
  }
  int won = 0;
  for (uint64_t id = 10; id < 20; ++id) {
    event.query_id = id;
    draws.Add({0.5});
    won += filter.Check(At(kT + 10), event, Result()).Sample();
  }
  // New families win whatever u is, so exactly five wins out of ten shows the five lost draws in
  // this second left the whole budget.
  EXPECT_EQ(won, 5);
}

TEST(SeededUniform, IsReproducibleAndStaysInTheHalfOpenUnitInterval) {
  UniformSource a = SeededUniform(42), b = SeededUniform(42), c = SeededUniform(43);
  int differ = 0;
  double sum = 0;
  for (int i = 0; i < 10000; ++i) {
    const double u = a();
    ASSERT_EQ(u, b());
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    differ += u != c();
    sum += u;
  }
  // Two seeds that gave equal values more than ten times in 10,000 draws would fail here; the mean
  // of a uniform draw is 0.5.
  EXPECT_GT(differ, 9990);
  EXPECT_NEAR(sum / 10000, 0.5, 0.02);
}

TEST(ProbabilityFilter, SeededRunsDecideAlike) {
  auto run = [](uint64_t seed) {
    ProbabilityFilter filter(kInterval, stats::LastSeen32Sketch::NewSketch(128).value, SeededUniform(seed));
    TestEvent event;
    std::string decisions;
    for (int i = 0; i < 400; ++i) {
      event.query_id = 1 + i % 4;
      // Four families take turns with one event every 7 s, so each family returns after 28 s.
      decisions += filter.Check(At(kT + int64_t{7} * i), event, Result()).Sample() ? 'S' : '.';
    }
    return decisions;
  };
  const std::string first = run(7);
  EXPECT_EQ(first, run(7));
  // Each family returns every 28 s: about 28/360 of the returns win.
  const auto wins = std::count(first.begin(), first.end(), 'S');
  // The first four events are first sightings and always win. Each of the other 396 wins with
  // about a 28/360 chance, about 31 wins expected, and the bounds allow a wide spread.
  EXPECT_GT(wins, 4 + 10);
  EXPECT_LT(wins, 4 + 60);
}

}  // namespace
}  // namespace qv::query
