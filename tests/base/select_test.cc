/*
 * Tests Select, which gathers receive, send and signal cases plus an optional default or deadline;
 * Run waits until one case can proceed, calls that case's callback if it has one, and returns the
 * case's index. Indices count every added case in call order, and Default and Timeout are counted
 * too. A receive callback gets the value, or an empty optional when the queue is closed. When
 * several cases are ready at once, Run picks among them with about equal chance.
 */
#include "base/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/panic.h"
#include "base/task.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Only b holds a value, so Run fires b's case at index 1. The failing callback on a shows that an
// empty queue is never chosen.
TEST(SelectTest, ReadyCaseFiresWithItsValue) {
  Chan<int> a(1);
  Chan<std::string> b(1);
  b.Send("x");
  std::string got;
  int fired = Select()
                  .Recv(a, [](std::optional<int>) { FAIL() << "a is empty"; })
                  .Recv(b, [&](std::optional<std::string> v) { got = v.value(); })
                  .Run();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(got, "x");
}

TEST(SelectTest, DefaultFiresOnlyWhenNothingIsReady) {
  Chan<int> ch(1);
  Signal sig;
  bool took_default = false;
  // Indices follow call order. Default is case 2 here and case 0 in the next Select, where the
  // queued 5 makes the receive at index 1 ready instead.
  EXPECT_EQ(Select().Recv(ch).OnSignal(sig).Default([&] { took_default = true; }).Run(), 2);
  EXPECT_TRUE(took_default);

  ch.Send(5);
  std::optional<int> got;
  EXPECT_EQ(Select().Default().Recv(ch, [&](std::optional<int> v) { got = v; }).Run(), 1);
  EXPECT_EQ(got, 5);

  // A send case is ready when there is room.
  EXPECT_EQ(Select().Send(ch, 6).Default().Run(), 0);
  // The first send filled the single slot, so this send has no room. Default fires at index 1, 7
  // is never queued, and the receive then reads 6.
  EXPECT_EQ(Select().Send(ch, 7).Default().Run(), 1);
  EXPECT_EQ(ch.Recv(), 6);
}

TEST(SelectTest, DeadlineFiresWhenNothingElseDoes) {
  Chan<int> ch(0);
  bool timed_out = false;
  EXPECT_EQ(Select().Recv(ch).Timeout(1ms, [&] { timed_out = true; }).Run(), 1);
  EXPECT_TRUE(timed_out);
  // The deadline at index 0 has already passed and the unbuffered queue has no sender, so the
  // deadline fires at once.
  EXPECT_EQ(Select().Deadline(std::chrono::steady_clock::now() - 1s).Recv(ch).Run(), 0);

  // A ready case beats a deadline that has already passed.
  ch.Close();
  // Close makes the receive at index 1 ready, and a ready receive wins over the expired timeout at
  // index 0.
  EXPECT_EQ(Select().Timeout(-1s).Recv(ch).Run(), 1);
}

TEST(SelectTest, ValueArrivingBeforeTheDeadlineWins) {
  Chan<int> ch(0);
  auto done = Go("sender", [&] { ch.Send(9); });
  std::optional<int> got;
  // With an hour-long timeout, only the sender's hand-off can end this Select in practice. Waiting
  // on done afterwards makes the sender finish before the test returns.
  EXPECT_EQ(Select().Timeout(1h).Recv(ch, [&](std::optional<int> v) { got = v; }).Run(), 1);
  EXPECT_EQ(got, 9);
  done->Wait();
}

TEST(SelectTest, ClosedQueueAndClosedSignalAreReady) {
  // MakeChan and MakeSignal give handles used through ->, and Select takes them just as it takes
  // plain Chan and Signal objects.
  auto ch = MakeChan<int>(0);
  auto sig = MakeSignal();
  bool closed_seen = false;
  auto closer = Go("closer", [&] { ch->Close(); });
  // Closing the queue readies the receive, and the callback gets an empty optional.
  Select().Recv(ch, [&](std::optional<int> v) { closed_seen = !v; }).Run();
  EXPECT_TRUE(closed_seen);
  closer->Wait();

  auto raiser = Go("raiser", [&] { sig->Close(); });
  bool signalled = false;
  // The fresh unbuffered queue never gets a value, so only closing sig can end this Select.
  EXPECT_EQ(Select().Recv(MakeChan<int>(0)).OnSignal(sig, [&] { signalled = true; }).Run(), 1);
  EXPECT_TRUE(signalled);
  raiser->Wait();
}

TEST(SelectTest, SendCaseOnAClosedQueuePanics) {
  Chan<int> closed(1);
  closed.Close();
  // A closed queue turns a send case into a panic rather than a ready case, even when a timeout is
  // present.
  EXPECT_THROW(Select().Send(closed, 1).Timeout(1h).Run(), Panic);
  // Closed while the send case is parked.
  Chan<int> parked(0);
  auto closer = Go("closer", [&] { parked.Close(); });
  // The send is the only case, so only the close can end the wait, and it ends it by panicking.
  EXPECT_THROW(Select().Send(parked, 1).Run(), Panic);
  closer->Wait();
}

TEST(SelectTest, NoCaseAtAllPanics) { EXPECT_THROW(Select().Run(), Panic); }

TEST(SelectTest, ChoosesUniformlyAmongReadyCases) {
  Chan<int> a(1);
  Chan<int> b(1);
  Signal closed;
  closed.Close();
  constexpr int kRuns = 9000;
  int count[3] = {0, 0, 0};
  for (int i = 0; i < kRuns; ++i) {
    // TrySend refills whichever queue the previous round emptied, so all three cases are ready
    // each round. On a full queue it returns without waiting.
    a.TrySend(1);
    b.TrySend(2);
    ++count[Select().Recv(a).Recv(b).OnSignal(closed).Run()];
  }
  // Each expected 3000 times; 2400 is more than 13 standard deviations away.
  for (int c : count) EXPECT_GT(c, 2400);
}

TEST(SelectTest, SendAndReceiveCasesMeetAcrossThreads) {
  // Both sides park in a Select on a hand-off queue: whichever comes second must find the first.
  constexpr int kRounds = 20000;
  Chan<int> ch(0);
  Signal never;
  auto receiver = Go("receiver", [&] {
    for (int i = 0; i < kRounds; ++i) {
      std::optional<int> got;
      // The never-closed signal gives each side a second case, so both park as multi-case Selects.
      // With a single sender, values must arrive in order.
      Select().OnSignal(never).Recv(ch, [&](std::optional<int> v) { got = v; }).Run();
      ASSERT_EQ(got, i);
    }
  });
  for (int i = 0; i < kRounds; ++i) Select().Send(ch, i).OnSignal(never).Run();
  receiver->Wait();
}

TEST(SelectTest, CompetingSelectsDeliverEachValueExactlyOnce) {
  // Consumers select over two queues; producers select over sending to either. Each value must be
  // received once: a case fired twice, or a value handed to a Select that already fired, would show.
  constexpr int kProducers = 3;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 5000;
  // Capacity 0 forces every value through a direct hand-off between two Selects; capacity 4 also
  // exercises buffered slots.
  for (std::size_t capacity : {0u, 4u}) {
    Chan<int> a(capacity);
    Chan<int> b(capacity);
    // seen is indexed by value, 0 to 14999, and each producer owns a block of 5000. The counters
    // are atomic because consumers increment them concurrently.
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    WaitGroup producers;
    WaitGroup consumers;
    producers.Add(kProducers);
    consumers.Add(kConsumers);
    for (int p = 0; p < kProducers; ++p) {
      Go("producer", [&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          int v = p * kPerProducer + i;
          Select().Send(a, v).Send(b, v).Run();
        }
        producers.Done();
      });
    }
    for (int k = 0; k < kConsumers; ++k) {
      Go("consumer", [&] {
        bool a_open = true;
        bool b_open = true;
        while (a_open || b_open) {
          Select sel;
          // A queue's case is dropped once its receive reports closed, so each consumer loops
          // until both queues have reported closed.
          if (a_open) sel.Recv(a, [&](std::optional<int> v) { v ? void(++seen[*v]) : void(a_open = false); });
          if (b_open) sel.Recv(b, [&](std::optional<int> v) { v ? void(++seen[*v]) : void(b_open = false); });
          sel.Run();
        }
        consumers.Done();
      });
    }
    producers.Wait();
    // Closing only after every producer is done keeps any send case from meeting a closed queue,
    // which would panic.
    a.Close();
    b.Close();
    consumers.Wait();
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "value " << i << " capacity " << capacity;
  }
}

TEST(SelectTest, SameQueueAsSendAndReceiveCase) {
  Chan<int> ch(0);
  std::optional<int> got;
  auto receiver = Go("receiver", [&] { got = ch.Recv(); });
  // Only another party can complete either case; here the receiver takes the send.
  EXPECT_EQ(Select().Recv(ch).Send(ch, 3).Run(), 1);
  receiver->Wait();
  EXPECT_EQ(got, 3);
}

TEST(SelectTest, FakeClockTimerAsACase) {
  FakeClock clock;
  Chan<int> work(1);
  std::atomic<int> fired{-1};
  auto task = Go("waiter", [&] {
    auto timer = clock.NewTimer(100s);
    // The timer is created inside the task, so BlockUntilTimers(1) is needed to make sure it
    // exists before the clock moves.
    fired = Select().Recv(work).Recv(timer->C()).Run();
  });
  clock.BlockUntilTimers(1);
  clock.Advance(99s);
  // -1 means Run has not returned. At 99s the timer is still short of its 100s; the next second
  // reaches it and fires case 1.
  EXPECT_EQ(fired, -1);
  clock.Advance(1s);
  task->Wait();
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace qv
