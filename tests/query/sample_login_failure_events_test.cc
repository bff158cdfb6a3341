/*
 * Drives SampleLoginFailureEvents through a sampling harness: login events go onto a published
 * queue, the harness clock advances and ticks, and each tick's sample is compared with three
 * per-second gauges. The fixture publishes its own queue before each test and unpublishes it
 * afterwards, so the task finds that queue through LoginEvents(). The tests cover counting, ending
 * by closing the event queue versus closing the ticks, running with no published queue, and
 * ClearLoginEvents removing only the queue it names.
 */
#include "query/sample_login_failure_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "sampling_test_support.h"

namespace qv::query {
namespace {

using namespace std::chrono_literals;
using testing::Points;
using testing::SamplingHarness;

constexpr char kG = telemetry::kTypeGauge;

// Expected sample for one tick: blocked, failed and other counts, each as a gauge.
Points counts(double blocked, double failed, double other) {
  return {{"host.auth.blocked.tput", {blocked, kG}},
          {"host.auth.failure.tput", {failed, kG}},
          {"host.auth.other.tput", {other, kG}}};
}

class SampleLoginFailureEventsTest : public ::testing::Test {
 protected:
  // TearDown resets the global to null so a later test never sees this fixture's queue.
  void SetUp() override { SetLoginEvents(events_); }
  void TearDown() override { SetLoginEvents(nullptr); }
  void start() {
    // Ticks, context and done are captured by value, so the task holds its own shared references.
    h_.Start([ticks = h_.ticks, ctx = h_.ctx, done = done_] { SampleLoginFailureEvents(ticks, ctx, done); });
  }

  SamplingHarness h_;
  // Capacity 0 makes this a hand-off queue: a Send returns only once the task has taken the event,
  // so each tick's counts are fixed before it fires.
  std::shared_ptr<LoginEventQueue> events_ = MakeChan<LoginEvent>(0);
  std::shared_ptr<Signal> done_ = MakeSignal();
};

TEST_F(SampleLoginFailureEventsTest, CountsPerIntervalAndClosingTheQueueForgetsItAndSignalsDone) {
  struct Case {
    std::vector<std::uint8_t> events;
    Points expected;
  };
  // Traced from the first case: 0 counts as blocked, each 1 as failed, and 2 and 255 both as
  // other, giving (1, 2, 2); the third case shows counts restart at zero each tick.
  const std::vector<Case> cases = {
      {{0, 1, 1, 2, 255}, counts(1, 2, 2)},
      {{}, counts(0, 0, 0)},
      {{0, 0, 0}, counts(3, 0, 0)},
  };
  start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (std::uint8_t e : cases[i].events) LoginEvents()->Send(static_cast<LoginEvent>(e));
    h_.clock.Advance(1s);
    EXPECT_EQ(h_.TickAndRead(), cases[i].expected) << "tick " << i;
  }
  // Done stays open while the event queue is open.
  EXPECT_FALSE(done_->Closed());
  events_->Close();
  // Closing the event queue must close done, end the task and clear the published queue.
  ASSERT_TRUE(done_->WaitFor(30s));
  EXPECT_TRUE(h_.WaitDone());
  EXPECT_EQ(LoginEvents(), nullptr);
}

TEST_F(SampleLoginFailureEventsTest, ATickCloseEndsTheTaskWithoutDone) {
  h_.ctx.dryRun = true;
  start();
  LoginEvents()->Send(LoginEvent::kFailed);
  h_.Tick();
  // Ending through the ticks instead leaves done open and the published queue in place.
  h_.ticks->Close();
  ASSERT_TRUE(h_.WaitDone());
  EXPECT_FALSE(done_->Closed());
  EXPECT_EQ(LoginEvents(), events_);
  EXPECT_EQ(h_.stats->Len(), 0u);  // dry run
}

TEST_F(SampleLoginFailureEventsTest, WithoutAPublishedQueueItSamplesZerosUntilTheTicksEnd) {
  // With no queue published, the task still samples, reporting zeros on each tick.
  SetLoginEvents(nullptr);
  start();
  EXPECT_EQ(h_.TickAndRead(), counts(0, 0, 0));
  h_.ticks->Close();
  ASSERT_TRUE(h_.WaitDone());
  EXPECT_FALSE(done_->Closed());
}

TEST(LoginEvents, ClearingForgetsOnlyTheQueueItNames) {
  auto first = MakeChan<LoginEvent>(kLoginEventsCapacity);
  auto second = MakeChan<LoginEvent>(kLoginEventsCapacity);
  SetLoginEvents(second);
  // `first` is not the published queue, so this call leaves `second` in place.
  ClearLoginEvents(first);
  EXPECT_EQ(LoginEvents(), second);
  ClearLoginEvents(second);
  EXPECT_EQ(LoginEvents(), nullptr);
}

}  // namespace
}  // namespace qv::query
