// The one test on the real clock: the ticks of a one-second ticker with a one-second offset fall on
// whole wall-clock seconds. It runs for two to three seconds.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "telemetry/ticker.h"

namespace qv::telemetry {
namespace {

using namespace std::chrono_literals;

// Timer wake-up latency on a busy machine (tests run in parallel with others on two cores); the
// ticks themselves are never early. A ticker not aligned to whole seconds still fails three ticks in
// a row with high probability.
constexpr auto kTolerance = 100ms;

TEST(TickerRealtimeTest, TicksLandOnWholeSeconds) {
  auto ticker = Ticker::New(1s, 1s);
  auto s = ticker->Subscribe("wall");
  auto ch = s->C();
  std::vector<TickTime> ticks;
  for (int i = 0; i < 3; ++i) {
    auto t = ch->Recv();
    ASSERT_TRUE(t.has_value());
    ticks.push_back(*t);
  }
  ticker->Stop();
  s->Unsubscribe();
  ticker->FinishCh()->Wait();

  for (size_t i = 0; i < ticks.size(); ++i) {
    SCOPED_TRACE(i);
    auto into_second = ticks[i].time_since_epoch() % 1s;
    EXPECT_LT(into_second, kTolerance);
    if (i > 0) {
      auto gap = ticks[i] - ticks[i - 1];
      EXPECT_GT(gap, 1s - kTolerance);
      EXPECT_LT(gap, 1s + kTolerance);
    }
  }
}

}  // namespace
}  // namespace qv::telemetry
