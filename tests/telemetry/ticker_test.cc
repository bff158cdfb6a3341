#include "telemetry/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/panic.h"
#include "base/task.h"

namespace qv::telemetry {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// 2021-01-01 00:00:00 UTC: a whole second, and a whole ten seconds.
const Clock::WallTime kStart{std::chrono::seconds(1609459200)};
constexpr nanoseconds kPeriod = 1s;

// A one-second ticker on a fake clock that starts on a whole second. Without alignment (the default)
// its first tick comes one period after creation, so tick k carries kStart + k seconds.
class TickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ticker_ = Ticker::New(kPeriod, -1ns, clock_);
    clock_.BlockUntilTimers(1);
  }

  void TearDown() override {
    ticker_->Stop();
    for (const auto& s : subs_) s->Unsubscribe();
    EXPECT_TRUE(ticker_->FinishCh()->Closed());
    subs_.clear();
    ticker_.reset();
  }

  // Fires the next tick and returns once its delivery pass is over: the tick task re-arms its timer
  // only after the pass.
  void Tick() {
    clock_.Advance(kPeriod);
    clock_.BlockUntilTimers(1);
    ++ticks_;
  }
  TickTime LastTick() const { return kStart + ticks_ * kPeriod; }

  // Subscribes and leaves the unsubscribing to TearDown.
  std::shared_ptr<Subscriber> Sub(const std::string& name) {
    subs_.push_back(ticker_->Subscribe(name));
    return subs_.back();
  }
  std::int64_t DroppedOf(const std::string& name) const { return ticker_->DroppedDetails().at(name); }

  FakeClock clock_{kStart};
  std::shared_ptr<Ticker> ticker_;
  std::vector<std::shared_ptr<Subscriber>> subs_;
  int ticks_ = 0;
};

TEST_F(TickerTest, PunctualReaderNeverDropsAndEveryOtherTickReaderGetsTheNewestTick) {
  auto every = Sub("every");
  auto half = Sub("half");
  auto stalled = Sub("stalled");
  auto every_ch = every->C();
  auto half_ch = half->C();
  auto stalled_ch = stalled->C();
  for (int i = 1; i <= 200; ++i) {
    Tick();
    ASSERT_EQ(every_ch->TryRecv(), LastTick());
    if (i % 2 == 0) {
      ASSERT_EQ(half_ch->TryRecv(), LastTick());
    }
  }
  EXPECT_EQ(DroppedOf("every"), 0);
  EXPECT_EQ(DroppedOf("half"), 100);
  EXPECT_EQ(DroppedOf("stalled"), 199);
  EXPECT_EQ(ticker_->Dropped(), 299);
  // The one tick a stalled subscriber holds is the newest.
  EXPECT_EQ(stalled_ch->TryRecv(), LastTick());
}

TEST_F(TickerTest, NeverStartedSubscriberIsPassedOver) {
  auto lazy = Sub("lazy");
  lazy->SetPeriod(3, 0);  // two ticks to skip, once started
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_EQ(ticker_->Dropped(), 0);
  EXPECT_EQ(DroppedOf("lazy"), 0);
  EXPECT_TRUE(ticker_->IsSubscribed("lazy"));

  auto ch = lazy->C();
  EXPECT_EQ(ch->Len(), 0U);
  // The skip counter did not move while the subscriber was not started.
  Tick();
  EXPECT_EQ(ch->Len(), 0U);
  Tick();
  EXPECT_EQ(ch->Len(), 0U);
  Tick();
  EXPECT_EQ(ch->TryRecv(), LastTick());
}

TEST_F(TickerTest, SetPeriodChoosesWhichTicksArrive) {
  struct Case {
    const char* name;
    bool pending;  // one unread tick in the queue at the call
    int period;
    int phase;
    bool pending_kept;
    std::vector<int> delivered;  // ticks after the call that arrive, counted from 1
  };
  const Case cases[] = {
      {"period 3 phase 0: the third tick", false, 3, 0, false, {3, 6, 9, 12}},
      {"period 3 phase 1", false, 3, 1, false, {2, 5, 8, 11}},
      {"period 3 phase 2: the next tick", false, 3, 2, false, {1, 4, 7, 10}},
      {"phase equal to the period: the next tick", false, 3, 3, false, {1, 4, 7, 10}},
      {"phase beyond the period: the next tick", false, 3, 7, false, {1, 4, 7, 10}},
      {"negative phase: the next tick", false, 3, -1, false, {1, 4, 7, 10}},
      {"period 4 phase 3: the next tick", false, 4, 3, false, {1, 5, 9}},
      {"period 4 phase 0: the fourth tick", false, 4, 0, false, {4, 8, 12}},
      {"pending tick discarded and one skip fewer", true, 3, 0, false, {2, 5, 8, 11}},
      {"pending tick discarded, nothing to skip", true, 3, 2, false, {1, 4, 7, 10}},
      {"same period: pending tick kept", true, 1, 0, true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ticker_->Subscribe(c.name);
    auto ch = s->C();
    if (c.pending) Tick();
    ASSERT_EQ(ch->Len(), c.pending ? 1U : 0U);
    s->SetPeriod(c.period, c.phase);
    EXPECT_EQ(ch->Len(), c.pending_kept ? 1U : 0U);
    if (c.pending_kept) ch->TryRecv();

    std::vector<int> delivered;
    for (int i = 1; i <= 12; ++i) {
      Tick();
      if (auto t = ch->TryRecv()) {
        EXPECT_EQ(*t, LastTick());
        delivered.push_back(i);
      }
    }
    EXPECT_EQ(delivered, c.delivered);
    // Discarding a pending tick is not a drop.
    EXPECT_EQ(DroppedOf(c.name), 0);
    s->Unsubscribe();
  }
}

TEST_F(TickerTest, PauseStopsDeliveryAndDropsUntilResumed) {
  auto s = Sub("paused");
  auto ch = s->C();
  Tick();
  Tick();
  Tick();
  EXPECT_EQ(DroppedOf("paused"), 2);

  s->SetPeriod(0, 5);
  EXPECT_EQ(ch->Len(), 0U);  // a pause is a change: the pending tick goes
  for (int i = 0; i < 50; ++i) {
    Tick();
    ASSERT_EQ(ch->Len(), 0U);
  }
  EXPECT_EQ(DroppedOf("paused"), 2);

  s->SetPeriod(1, 0);
  Tick();
  EXPECT_EQ(ch->TryRecv(), LastTick());
  Tick();
  EXPECT_EQ(ch->TryRecv(), LastTick());
}

TEST_F(TickerTest, DropRateRuleJudgesFromThe32ndOutcome) {
  enum Reader { kEveryOther, kNever };
  struct Case {
    const char* name;
    int pct;
    Reader reader;
    int closed_at;  // tick at which the queue closes; 0: never
  };
  const Case cases[] = {
      // Every other tick read: outcomes 1, 0, 1, 0, ... so 50 percent on time.
      {"every other tick, 60 percent allowed", 60, kEveryOther, 0},
      {"every other tick, 50 percent allowed", 50, kEveryOther, 0},
      {"every other tick, 49 percent allowed", 49, kEveryOther, 32},
      {"every other tick, 40 percent allowed", 40, kEveryOther, 32},
      {"every other tick, rule off with 0", 0, kEveryOther, 0},
      {"every other tick, rule off with 100", 100, kEveryOther, 0},
      {"every other tick, rule off with a negative", -5, kEveryOther, 0},
      // Never reading records one outcome 1 and one outcome 0, then nothing.
      {"stalled, 99 percent allowed", 99, kNever, 0},
      {"stalled, 1 percent allowed", 1, kNever, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ticker_->Subscribe(c.name);
    s->NukeOnDroppedRate(c.pct);
    auto ch = s->C();
    int closed_at = 0;
    for (int i = 1; i <= 200 && closed_at == 0; ++i) {
      Tick();
      if (s->NukedByDroppedRate()) {
        closed_at = i;
      } else if (c.reader == kEveryOther && i % 2 == 0) {
        ASSERT_EQ(ch->TryRecv(), LastTick());
      }
    }
    EXPECT_EQ(closed_at, c.closed_at);
    if (c.closed_at != 0) {
      // Closed without a tick: the stale one was taken out, the new one not sent.
      EXPECT_TRUE(ch->Closed());
      EXPECT_EQ(ch->Recv(), std::nullopt);
      EXPECT_TRUE(ticker_->IsSubscribed(c.name));
      const std::int64_t dropped = DroppedOf(c.name);
      Tick();
      Tick();
      EXPECT_EQ(DroppedOf(c.name), dropped);
    } else {
      EXPECT_FALSE(ch->Closed());
    }
    s->Unsubscribe();
  }
}

TEST_F(TickerTest, SwitchingTheRuleOnStartsAFreshRecord) {
  auto s = Sub("renewed");
  s->NukeOnDroppedRate(40);
  auto ch = s->C();
  // 30 outcomes of every-other reading, then a fresh record: the next 31 outcomes cannot close it.
  for (int i = 1; i <= 30; ++i) {
    Tick();
    if (i % 2 == 0) ch->TryRecv();
  }
  s->NukeOnDroppedRate(40);
  for (int i = 1; i <= 31; ++i) {
    Tick();
    if (i % 2 == 0) ch->TryRecv();
  }
  EXPECT_FALSE(s->NukedByDroppedRate());
  Tick();
  EXPECT_TRUE(s->NukedByDroppedRate());
}

TEST_F(TickerTest, NukeClosesTheQueueButKeepsTheSubscriberRegistered) {
  auto s = Sub("nuked");
  auto ch = s->C();
  Tick();
  s->Nuke();
  s->Nuke();
  EXPECT_EQ(ch->Recv(), LastTick());  // what was delivered stays readable
  EXPECT_EQ(ch->Recv(), std::nullopt);
  Tick();
  Tick();
  EXPECT_EQ(DroppedOf("nuked"), 0);
  EXPECT_TRUE(ticker_->IsSubscribed("nuked"));
  EXPECT_FALSE(s->NukedByDroppedRate());
  // Closed subscribers take field changes without effect.
  s->SetPeriod(2, 0);
  s->NukeOnDroppedRate(30);
  Tick();
  EXPECT_EQ(ch->Recv(), std::nullopt);
}

TEST_F(TickerTest, ResubscribingUnderARegisteredNameReplacesTheOldSubscriber) {
  auto old_sub = ticker_->Subscribe("x");
  auto old_ch = old_sub->C();
  for (int i = 0; i < 4; ++i) Tick();
  ASSERT_EQ(DroppedOf("x"), 3);

  auto new_sub = ticker_->Subscribe("x");
  EXPECT_EQ(DroppedOf("x"), 3);  // inherited
  EXPECT_EQ(new_sub->Name(), "x");
  EXPECT_EQ(old_ch->Recv(), LastTick());
  EXPECT_EQ(old_ch->Recv(), std::nullopt);

  old_sub->Unsubscribe();
  EXPECT_TRUE(ticker_->IsSubscribed("x"));

  auto new_ch = new_sub->C();
  Tick();
  Tick();
  EXPECT_EQ(DroppedOf("x"), 4);
  EXPECT_EQ(new_ch->TryRecv(), LastTick());

  new_sub->Unsubscribe();
  new_sub->Unsubscribe();
  EXPECT_FALSE(ticker_->IsSubscribed("x"));
  EXPECT_TRUE(new_ch->Closed());
  EXPECT_EQ(ticker_->Dropped(), 4);  // the total outlives its subscribers
}

TEST_F(TickerTest, DroppedDetailsAlwaysEndsWithTheTickerTotal) {
  EXPECT_EQ(ticker_->DroppedDetails(), (std::map<std::string, std::int64_t>{{"ticker", 0}}));
  auto impostor = Sub("ticker");
  auto other = Sub("other");
  auto impostor_ch = impostor->C();
  Tick();
  Tick();
  Tick();
  auto other_ch = other->C();
  Tick();
  Tick();
  // "ticker" dropped 4 on its own, "other" 1; the total hides the subscriber of that name.
  EXPECT_EQ(ticker_->DroppedDetails(), (std::map<std::string, std::int64_t>{{"other", 1}, {"ticker", 5}}));
}

TEST_F(TickerTest, StopWithoutSubscribersFinishesAtOnce) {
  EXPECT_FALSE(ticker_->Stopped());
  EXPECT_FALSE(ticker_->StopCh()->Closed());
  EXPECT_FALSE(ticker_->FinishCh()->Closed());
  ticker_->Stop();
  EXPECT_TRUE(ticker_->Stopped());
  EXPECT_TRUE(ticker_->StopCh()->Closed());
  EXPECT_TRUE(ticker_->FinishCh()->Closed());
  ticker_->Stop();
  EXPECT_TRUE(ticker_->Stopped());
}

TEST_F(TickerTest, SubscribeAfterStopGetsAClosedQueueAndHoldsUpTheFinish) {
  auto early = Sub("early");
  auto early_ch = early->C();
  Tick();
  ticker_->Stop();
  EXPECT_EQ(early_ch->Recv(), LastTick());
  EXPECT_EQ(early_ch->Recv(), std::nullopt);  // closed by the tick task on its way out
  EXPECT_TRUE(ticker_->IsSubscribed("early"));

  auto late = ticker_->Subscribe("late");
  EXPECT_TRUE(late->C()->Closed());
  early->Unsubscribe();
  EXPECT_FALSE(ticker_->FinishCh()->Closed());
  late->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh()->Closed());

  // After the finish, subscribing and leaving again closes nothing twice.
  auto after = ticker_->DrySubscribe("after");
  EXPECT_TRUE(after->C()->Closed());
  after->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh()->Closed());
}

TEST_F(TickerTest, FinishWaitsForTheLastSubscriberDryOnesIncluded) {
  struct Worker {
    std::shared_ptr<Subscriber> sub;
    std::shared_ptr<Signal> release = MakeSignal();
    std::shared_ptr<Signal> done;
    std::atomic<int> ticks{0};
  };
  constexpr int kWorkers = 4;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < kWorkers; ++i) {
    auto w = std::make_unique<Worker>();
    w->sub = ticker_->Subscribe("worker-" + std::to_string(i));
    auto ch = w->sub->C();
    // The periodic-task contract: a pass per tick until the queue closes, then leave.
    w->done = Go("worker", [w = w.get(), ch] {
      while (ch->Recv()) w->ticks.fetch_add(1);
      w->release->Wait();
      w->sub->Unsubscribe();
    });
    workers.push_back(std::move(w));
  }
  auto dry = ticker_->DrySubscribe("sniffer.Run.lo");
  EXPECT_TRUE(dry->C()->Closed());

  for (int i = 0; i < 20; ++i) Tick();
  ticker_->Stop();
  for (auto& w : workers) {
    EXPECT_FALSE(ticker_->FinishCh()->Closed());
    w->release->Close();
    w->done->Wait();
    EXPECT_GT(w->ticks.load(), 0);
  }
  EXPECT_FALSE(ticker_->FinishCh()->Closed());
  EXPECT_EQ(ticker_->DroppedDetails().size(), 2U);  // the dry subscriber and "ticker"
  dry->Unsubscribe();
  ticker_->FinishCh()->Wait();
}

TEST_F(TickerTest, CancelledContextStopsTheTicker) {
  auto token = MakeCancelToken();
  EXPECT_EQ(ticker_->WithContext(token), ticker_);
  auto s = Sub("watched");
  auto ch = s->C();
  Tick();
  EXPECT_EQ(ch->Recv(), LastTick());
  token->Cancel();
  EXPECT_EQ(ch->Recv(), std::nullopt);
  EXPECT_TRUE(ticker_->Stopped());
}

TEST(TickerLifetimeTest, WatchTaskEndsWithTheTickerUncancelled) {
  FakeClock clock(kStart);
  auto token = MakeCancelToken();
  auto ticker = Ticker::New(kPeriod, 1s, clock)->WithContext(token);
  ticker->Stop();
  ticker.reset();  // waits for the tick and watch tasks
  EXPECT_FALSE(token->Cancelled());
  token->Cancel();
}

TEST(TickerLifetimeTest, NonPositivePeriodPanics) {
  FakeClock clock(kStart);
  EXPECT_THROW(Ticker::New(0s, 1s, clock), Panic);
  EXPECT_THROW(Ticker::New(-1s, 1s, clock), Panic);
}

TEST(TickerAlignmentTest, FirstTickFallsOnTheOffsetModuloThePeriod) {
  struct Case {
    const char* name;
    nanoseconds into;  // start of the clock after kStart
    nanoseconds period;
    nanoseconds offset;
    nanoseconds wait;  // expected alignment wait; the aligned instant is itself a tick
  };
  const Case cases[] = {
      {"mid-second, offset one period", 300ms, 1s, 1s, 700ms},
      {"on a whole second, offset one period: a full period", 0ms, 1s, 1s, 1s},
      {"mid-second, offset zero", 300ms, 1s, 0s, 700ms},
      {"offset inside the period, already past", 300ms, 1s, 250ms, 950ms},
      {"offset inside the period, still ahead", 100ms, 1s, 250ms, 150ms},
      {"offset of several periods postpones by whole periods", 300ms, 1s, 3s, 2700ms},
      {"ten-second period", 300ms, 10s, 10s, 9700ms},
      {"on the offset itself: no wait", 250ms, 1s, 250ms, 0s},
      {"negative offset: no alignment", 300ms, 1s, -1ns, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(kStart + c.into);
    auto ticker = Ticker::New(c.period, c.offset, clock);
    clock.BlockUntilTimers(1);  // the alignment wait or, without one, the first period
    auto s = ticker->Subscribe("s");
    auto ch = s->C();
    TickTime expected = kStart + c.into;
    if (c.wait > 0s) {
      clock.Advance(c.wait - 1ns);
      EXPECT_EQ(ch->Len(), 0U);
      clock.Advance(1ns);
      clock.BlockUntilTimers(1);
      expected += c.wait;
      EXPECT_EQ(ch->TryRecv(), expected) << "the aligned instant ticks at once";
    }
    for (int i = 0; i < 3; ++i) {
      clock.Advance(c.period - 1ns);
      EXPECT_EQ(ch->Len(), 0U);
      clock.Advance(1ns);
      clock.BlockUntilTimers(1);
      expected += c.period;
      EXPECT_EQ(ch->TryRecv(), expected);
    }
    ticker->Stop();
    s->Unsubscribe();
  }
}

TEST(TickerAlignmentTest, StopDuringAlignmentNeverTicks) {
  FakeClock clock(kStart + 300ms);
  auto ticker = Ticker::New(1s, 1s, clock);
  clock.BlockUntilTimers(1);  // aligning
  auto s = ticker->Subscribe("early");
  auto ch = s->C();
  ticker->Stop();
  EXPECT_FALSE(ticker->FinishCh()->Closed());
  EXPECT_EQ(ch->Recv(), std::nullopt);  // closed as the alignment ends, with no tick
  clock.Advance(5s);
  EXPECT_EQ(ch->Recv(), std::nullopt);
  s->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh()->Closed());
}

// Readers come and go under clashing names, change their periods and rules, while the ticker runs
// hundreds of ticks; every reader sees its ticks in strictly increasing order, and the finish signal
// comes once all have left.
TEST_F(TickerTest, ConcurrentSubscribersKeepTheirTicksInOrder) {
  constexpr int kReaders = 6;
  std::vector<std::shared_ptr<Signal>> done;
  std::atomic<int> reads{0};
  for (int r = 0; r < kReaders; ++r) {
    done.push_back(Go("reader", [this, r, &reads] {
      std::mt19937 rng(r);
      while (!ticker_->Stopped()) {
        auto s = ticker_->Subscribe("r" + std::to_string(rng() % 3));
        auto ch = s->C();
        s->SetPeriod(static_cast<int>(rng() % 3), static_cast<int>(rng() % 3));
        if (rng() % 2 == 0) s->SetPeriod(1, 0);
        if (rng() % 4 == 0) s->NukeOnDroppedRate(30);
        TickTime last{};
        for (int k = static_cast<int>(rng() % 6); k > 0; --k) {
          auto t = ch->Recv();
          if (!t) break;
          EXPECT_GT(*t, last);
          last = *t;
          reads.fetch_add(1);
        }
        s->Unsubscribe();
      }
    }));
  }
  std::int64_t dropped = 0;
  for (int i = 0; i < 300; ++i) {
    Tick();
    const std::int64_t now = ticker_->Dropped();
    EXPECT_GE(now, dropped);
    dropped = now;
    ticker_->DroppedDetails();
  }
  ticker_->Stop();
  for (const auto& d : done) d->Wait();
  EXPECT_GT(reads.load(), 0);
  ticker_->FinishCh()->Wait();
}

}  // namespace
}  // namespace qv::telemetry
