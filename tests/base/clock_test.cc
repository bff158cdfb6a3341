#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "base/signal.h"
#include "base/task.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, TimerFiresExactlyAtItsDueTime) {
  FakeClock clock;
  const auto start = clock.Now();
  auto timer = clock.NewTimer(100s);
  clock.Advance(99s);
  EXPECT_EQ(timer->C().TryRecv(), std::nullopt);
  EXPECT_EQ(clock.Now(), start + 99s);
  clock.Advance(1s);
  EXPECT_EQ(timer->C().TryRecv(), start + 100s);
  clock.Advance(1000s);
  EXPECT_EQ(timer->C().TryRecv(), std::nullopt) << "a one-shot timer fires once";
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(FakeClockTest, TimersFireInDueOrderThenArmingOrder) {
  FakeClock clock;
  std::vector<std::string> fired;
  std::vector<std::unique_ptr<Timer>> timers;
  auto arm = [&](std::chrono::nanoseconds d, std::string name) {
    timers.push_back(clock.AfterFunc(d, [&fired, &clock, name, d, start = clock.Monotonic()] {
      EXPECT_EQ(clock.Monotonic(), start + d) << name << " sees its own due time";
      fired.push_back(name);
    }));
  };
  arm(3s, "c");
  arm(1s, "a1");
  arm(2s, "b");
  arm(1s, "a2");
  arm(0s, "now");
  clock.Advance(10s);
  EXPECT_EQ(fired, (std::vector<std::string>{"now", "a1", "a2", "b", "c"}));
}

TEST(FakeClockTest, ManyRandomTimersFireSortedByDueTime) {
  FakeClock clock;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> ms(0, 5000);
  std::vector<std::pair<Clock::MonoTime, int>> fired;
  std::vector<std::unique_ptr<Timer>> timers;
  for (int i = 0; i < 2000; ++i) {
    timers.push_back(clock.AfterFunc(std::chrono::milliseconds(ms(rng)),
                                     [&fired, &clock, i] { fired.emplace_back(clock.Monotonic(), i); }));
  }
  // Stop every third one before it fires.
  for (std::size_t i = 0; i < timers.size(); i += 3) EXPECT_TRUE(timers[i]->Stop());
  for (int step = 0; step < 60; ++step) clock.Advance(100ms);
  ASSERT_EQ(fired.size(), 2000u - 667u);
  for (std::size_t i = 1; i < fired.size(); ++i) {
    ASSERT_TRUE(fired[i - 1].first < fired[i].first ||
                (fired[i - 1].first == fired[i].first && fired[i - 1].second < fired[i].second));
  }
  for (const auto& f : fired) ASSERT_NE(f.second % 3, 0);
}

TEST(FakeClockTest, AfterFuncStopPreventsTheCallOnlyWhilePending) {
  FakeClock clock;
  int calls = 0;
  auto cancelled = clock.AfterFunc(5s, [&] { ++calls; });
  auto kept = clock.AfterFunc(5s, [&] { ++calls; });
  EXPECT_TRUE(cancelled->Stop());
  EXPECT_FALSE(cancelled->Stop());
  clock.Advance(5s);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(kept->Stop()) << "already fired";
  {
    auto dropped = clock.AfterFunc(1s, [&] { ++calls; });
  }  // destroying the handle stops the timer
  clock.Advance(1s);
  EXPECT_EQ(calls, 1);
}

TEST(FakeClockTest, ResetRearmsAndDropsAStaleFiring) {
  FakeClock clock;
  auto timer = clock.NewTimer(1s);
  clock.Advance(1s);
  ASSERT_EQ(timer->C().Len(), 1u);
  EXPECT_FALSE(timer->Reset(2s)) << "it had fired";
  EXPECT_EQ(timer->C().Len(), 0u) << "the unread firing from before Reset is gone";
  clock.Advance(1s);
  EXPECT_TRUE(timer->Reset(2s)) << "pending; Reset counts from now";
  clock.Advance(1999ms);
  EXPECT_EQ(timer->C().TryRecv(), std::nullopt);
  clock.Advance(1ms);
  EXPECT_NE(timer->C().TryRecv(), std::nullopt);
}

TEST(FakeClockTest, AStallTimerThatDoublesItsTimeout) {
  // The pattern of a connection's stall timer: retry after 0.2 s, doubling up to 6.4 s.
  FakeClock clock;
  const auto start = clock.Monotonic();
  std::vector<std::chrono::milliseconds> attempts;
  std::chrono::milliseconds timeout = 200ms;
  std::unique_ptr<Timer> timer;
  timer = clock.AfterFunc(timeout, [&] {
    attempts.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.Monotonic() - start));
    if (timeout < 6400ms) {
      timeout *= 2;
      timer->Reset(timeout);
    }
  });
  clock.Advance(12599ms);
  EXPECT_EQ(attempts.size(), 5u);
  clock.Advance(1ms);
  EXPECT_EQ(attempts, (std::vector<std::chrono::milliseconds>{200ms, 600ms, 1400ms, 3000ms, 6200ms, 12600ms}));
  clock.Advance(100s);
  EXPECT_EQ(attempts.size(), 6u);
}

TEST(FakeClockTest, TickerFiresEveryPeriodAndDropsUnreadTicks) {
  FakeClock clock;
  const auto start = clock.Now();
  auto ticker = clock.NewTicker(1s);
  for (int i = 1; i <= 3; ++i) {
    clock.Advance(1s);
    EXPECT_EQ(ticker->C().TryRecv(), start + std::chrono::seconds(i));
  }
  clock.Advance(5s);  // nobody reads: the first unread tick stays, later ones are dropped
  EXPECT_EQ(ticker->C().TryRecv(), start + 4s);
  EXPECT_EQ(ticker->C().TryRecv(), std::nullopt);
  ticker->Reset(10s);
  clock.Advance(9s);
  EXPECT_EQ(ticker->C().TryRecv(), std::nullopt);
  clock.Advance(1s);
  EXPECT_EQ(ticker->C().TryRecv(), start + 18s);
  EXPECT_TRUE(ticker->Stop());
  clock.Advance(60s);
  EXPECT_EQ(ticker->C().TryRecv(), std::nullopt);
  EXPECT_THROW(clock.NewTicker(0s), Panic);
}

TEST(FakeClockTest, SleepingTaskWakesOnlyWhenTimeIsAdvancedFarEnough) {
  FakeClock clock;
  auto done = Go("sleeper", [&] { clock.Sleep(5s); });
  clock.BlockUntilTimers(1);
  clock.Advance(4s);
  EXPECT_FALSE(done->Closed());
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(1s);
  done->Wait();
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(FakeClockTest, TimerArmedByAFiringFiresInTheSameAdvance) {
  FakeClock clock;
  std::vector<std::chrono::seconds> fired;
  std::unique_ptr<Timer> second;
  const auto start = clock.Monotonic();
  auto first = clock.AfterFunc(1s, [&] {
    fired.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.Monotonic() - start));
    second = clock.AfterFunc(2s, [&] {
      fired.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.Monotonic() - start));
    });
  });
  clock.Advance(3s);
  EXPECT_EQ(fired, (std::vector<std::chrono::seconds>{1s, 3s}));
  EXPECT_EQ(clock.Monotonic() - start, 3s);
}

TEST(RealClockTest, TimerAndAfterFuncFire) {
  Clock& clock = Clock::Real();
  const auto before = clock.Now();
  auto timer = clock.NewTimer(1ms);
  auto fired_at = timer->C().Recv();
  ASSERT_TRUE(fired_at);
  EXPECT_GE(*fired_at, before + 1ms);

  Signal called;
  auto after = clock.AfterFunc(1ms, [&] { called.Close(); });
  called.Wait();
}

TEST(RealClockTest, ManyTimersShareOneThreadAndEachFiresOnce) {
  RealClock clock;
  constexpr int kTimers = 1000;
  std::vector<std::atomic<int>> calls(kTimers);
  WaitGroup wg;
  wg.Add(kTimers);
  std::vector<std::unique_ptr<Timer>> timers;
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> us(0, 3000);
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(clock.AfterFunc(std::chrono::microseconds(us(rng)), [&, i] {
      ++calls[i];
      wg.Done();
    }));
  }
  // Stopped long timers never fire; they would keep the WaitGroup from finishing only if they did.
  auto never = clock.AfterFunc(1h, [&] { wg.Done(); });
  EXPECT_TRUE(never->Stop());
  wg.Wait();
  for (auto& c : calls) EXPECT_EQ(c, 1);
}

TEST(RealClockTest, StopAndResetRaceWithFiringWithoutStaleValues) {
  RealClock clock;
  auto timer = clock.NewTimer(0ns);
  for (int i = 0; i < 2000; ++i) {
    timer->Reset(std::chrono::microseconds(i % 3));
    if (i % 2) timer->Stop();
  }
  timer->Stop();
  EXPECT_EQ(timer->C().TryRecv(), std::nullopt);
  timer->Reset(0ns);
  EXPECT_NE(timer->C().Recv(), std::nullopt);
}

}  // namespace
}  // namespace qv
