#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

std::string panicText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Panic& p) {
    return p.what();
  }
  return "no panic";
}

TEST(ChanTest, CloseKeepsBufferedValuesUntilDrained) {
  Chan<int> ch(3);
  ch.Send(1);
  ch.Send(2);
  ch.Close();
  EXPECT_TRUE(ch.Closed());
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  EXPECT_EQ(ch.Recv(), std::nullopt);  // stays closed
}

TEST(ChanTest, MisuseOfAClosedChannelPanics) {
  Chan<int> ch(1);
  ch.Close();
  EXPECT_EQ(panicText([&] { ch.Close(); }), "close of closed channel");
  EXPECT_EQ(panicText([&] { ch.Send(1); }), "send on closed channel");
  EXPECT_EQ(panicText([&] { ch.TrySend(1); }), "send on closed channel");
}

TEST(ChanTest, TrySendAndTryRecvNeverBlock) {
  Chan<int> ch(1);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  EXPECT_EQ(ch.Len(), 1u);
  EXPECT_EQ(ch.Cap(), 1u);
  EXPECT_EQ(ch.TryRecv(), 1);
}

TEST(ChanTest, FailedTrySendLeavesAMoveOnlyValueWithTheCaller) {
  Chan<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.TrySend(std::make_unique<int>(1)));
  auto second = std::make_unique<int>(2);
  EXPECT_FALSE(ch.TrySend(std::move(second)));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*second, 2);
  EXPECT_EQ(**ch.Recv(), 1);
}

TEST(ChanTest, UnbufferedTrySendNeedsAWaitingReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));
  EXPECT_EQ(ch.TryRecv(), std::nullopt);

  std::optional<int> got;
  std::thread receiver([&] { got = ch.Recv(); });
  // Succeeds only once the receiver is parked in Recv.
  while (!ch.TrySend(7)) std::this_thread::yield();
  receiver.join();
  EXPECT_EQ(got, 7);
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(ChanTest, UnbufferedSendReturnsOnlyAfterTheValueIsTaken) {
  Chan<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ch.Send(42);
    sent = true;
  });
  std::optional<int> got;
  while (!(got = ch.TryRecv())) {
    ASSERT_FALSE(sent.load()) << "Send returned before anyone took the value";
    std::this_thread::yield();
  }
  sender.join();
  EXPECT_EQ(got, 42);
}

TEST(ChanTest, CloseWakesEveryBlockedReceiver) {
  Chan<int> ch(0);
  constexpr int kReceivers = 4;
  std::atomic<int> closed_seen{0};
  std::vector<std::thread> receivers;
  for (int i = 0; i < kReceivers; ++i) {
    receivers.emplace_back([&] {
      if (!ch.Recv()) ++closed_seen;
    });
  }
  ch.Close();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(closed_seen, kReceivers);
}

TEST(ChanTest, CloseMakesABlockedSenderPanic) {
  Chan<int> ch(1);
  ch.Send(1);
  std::string outcome;
  // The second Send blocks on the full queue, or finds it closed already: it panics either way.
  std::thread sender([&] { outcome = panicText([&] { ch.Send(2); }); });
  ch.Close();
  sender.join();
  EXPECT_EQ(outcome, "send on closed channel");
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(ChanTest, OneProducerOneConsumerKeepsOrder) {
  for (std::size_t capacity : {0u, 1u, 3u, 64u}) {
    Chan<int> ch(capacity);
    constexpr int kCount = 5000;
    std::thread producer([&] {
      for (int i = 0; i < kCount; ++i) ch.Send(i);
      ch.Close();
    });
    int expected = 0;
    while (auto v = ch.Recv()) {
      ASSERT_EQ(*v, expected) << "capacity " << capacity;
      ++expected;
    }
    producer.join();
    EXPECT_EQ(expected, kCount) << "capacity " << capacity;
  }
}

TEST(ChanTest, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  struct Case {
    std::size_t capacity;
    int producers;
    int consumers;
  };
  for (const Case& c : {Case{0, 4, 4}, Case{1, 3, 5}, Case{8, 6, 2}, Case{100, 2, 6}}) {
    constexpr int kPerProducer = 4000;
    Chan<int> ch(c.capacity);
    std::vector<std::atomic<int>> seen(c.producers * kPerProducer);
    std::atomic<long long> sum{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < c.producers; ++p) {
      threads.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) ch.Send(p * kPerProducer + i);
      });
    }
    std::vector<std::thread> consumers;
    for (int k = 0; k < c.consumers; ++k) {
      consumers.emplace_back([&] {
        while (auto v = ch.Recv()) {
          ++seen[*v];
          sum += *v;
        }
      });
    }
    for (auto& t : threads) t.join();
    ch.Close();
    for (auto& t : consumers) t.join();
    long long n = static_cast<long long>(c.producers) * kPerProducer;
    EXPECT_EQ(sum, n * (n - 1) / 2) << "capacity " << c.capacity;
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "value " << i;
  }
}

TEST(ChanTest, PingPongLosesNoWakeUp) {
  // Each side blocks on every step, so a lost wake-up hangs the test (and the ctest timeout fails it).
  for (std::size_t capacity : {0u, 1u}) {
    Chan<int> ping(capacity);
    Chan<int> pong(capacity);
    constexpr int kRounds = 20000;
    std::thread echo([&] {
      while (auto v = ping.Recv()) pong.Send(*v + 1);
      pong.Close();
    });
    for (int i = 0; i < kRounds; ++i) {
      ping.Send(i);
      ASSERT_EQ(pong.Recv(), i + 1);
    }
    ping.Close();
    EXPECT_EQ(pong.Recv(), std::nullopt);
    echo.join();
  }
}

}  // namespace
}  // namespace qv
