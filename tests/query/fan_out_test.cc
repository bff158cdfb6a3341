/*
 * Tests FanOut, which copies every event from an input channel into new output channels, returning
 * the waiting outputs first and then the dropping ones, each with the given capacity. A waiting
 * output makes the fan-out block until it has room. A dropping output skips any event that does
 * not fit and logs a line for it. Closing the input closes every output after what was already
 * queued has been passed on.
 */
#include "query/fan_out.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "log_capture.h"
#include "test_event.h"

namespace qv::query {
namespace {

using testing::LogCapture;
using testing::TestEvent;

// Each event carries its number as the query ID, so the tests can tell events apart after they
// pass through the channels.
std::shared_ptr<QueryEvent> eventNumber(int n) {
  auto e = std::make_shared<TestEvent>();
  e->query_id = static_cast<uint64_t>(n);
  return e;
}

// The query IDs received from `out` until it is closed.
std::vector<uint64_t> drain(QueryEventChan& out) {
  std::vector<uint64_t> ids;
  while (std::optional<std::shared_ptr<QueryEvent>> e = out.Recv()) ids.push_back((*e)->QueryID());
  return ids;
}

TEST(FanOut, TheWaitingOutputGetsEveryEventWhileAStalledDroppingOutputMissesWhatDoesNotFit) {
  LogCapture logs;
  auto input = MakeChan<std::shared_ptr<QueryEvent>>(16);
  // The arguments are the input, the per-output capacity, the waiting count and the dropping
  // count, so index 0 is the waiting output and index 1 the dropping one.
  std::vector<std::shared_ptr<QueryEventChan>> outs = FanOut(input, 2, 1, 1);
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[0]->Cap(), 2u);
  EXPECT_EQ(outs[1]->Cap(), 2u);

  // Nobody reads output 1: it takes the first two events and misses the other three.
  for (int n = 1; n <= 5; ++n) input->Send(eventNumber(n));
  // Closing right after sending is fine because the input, with capacity 16, already holds all
  // five events.
  input->Close();
  EXPECT_EQ(drain(*outs[0]), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  // Output 1 holds events 1 and 2, which fill its capacity of 2. Events 3 to 5 were skipped with
  // one log line each, hence the count of 3 below.
  EXPECT_EQ(drain(*outs[1]), (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(outs[1]->Closed());

  const std::vector<std::string> lines = logs.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("Fanout did not write to channel!") != std::string::npos;
                          }),
            3);
}

TEST(FanOut, WithTwoWaitingOutputsAStalledConsumerStallsTheFanOut) {
  auto input = MakeChan<std::shared_ptr<QueryEvent>>(16);
  // Capacity 1, two waiting outputs and no dropping one, so each output holds one event before the
  // fan-out has to wait.
  std::vector<std::shared_ptr<QueryEventChan>> outs = FanOut(input, 1, 2, 0);
  ASSERT_EQ(outs.size(), 2u);
  for (int n = 1; n <= 3; ++n) input->Send(eventNumber(n));

  // Event 2 reaches output 0, then the fan-out waits for room in output 1 (still holding event 1), so
  // event 3 stays in the input.
  EXPECT_EQ((*outs[0]->Recv())->QueryID(), 1u);
  EXPECT_EQ((*outs[0]->Recv())->QueryID(), 2u);
  // Recv blocks, so the second read waits until the fan-out has moved event 2 in; the one event
  // left in the input shows it went no further.
  EXPECT_EQ(input->Len(), 1u);
  EXPECT_FALSE(outs[0]->TryRecv().has_value());

  // Reading output 1 releases it; nothing is lost on either side.
  EXPECT_EQ((*outs[1]->Recv())->QueryID(), 1u);
  input->Close();
  EXPECT_EQ(drain(*outs[1]), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(drain(*outs[0]), (std::vector<uint64_t>{3}));
}

TEST(FanOut, ClosingTheInputClosesEveryOutput) {
  // The three splits cover waiting and dropping outputs together, waiting outputs only, and
  // dropping outputs only.
  for (const auto& [blocking, dropping] : std::vector<std::pair<int, int>>{{1, 1}, {2, 0}, {0, 3}}) {
    auto input = MakeChan<std::shared_ptr<QueryEvent>>(4);
    std::vector<std::shared_ptr<QueryEventChan>> outs = FanOut(input, 4, blocking, dropping);
    ASSERT_EQ(outs.size(), static_cast<std::size_t>(blocking + dropping));
    input->Close();
    for (const auto& out : outs) {
      EXPECT_FALSE(out->Recv().has_value());
      EXPECT_TRUE(out->Closed());
    }
  }
}

// Several handlers feed the queue at once; both waiting consumers see every event once, and each
// producer's events in the order it sent them.
TEST(FanOut, ConcurrentProducersReachBothWaitingConsumersInOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  auto input = MakeChan<std::shared_ptr<QueryEvent>>(1024);
  // Both outputs wait, so no event is dropped; a lagging consumer instead backs the fan-out up to
  // the producers.
  std::vector<std::shared_ptr<QueryEventChan>> outs = FanOut(input, 1024, 2, 0);

  std::vector<std::vector<uint64_t>> got(2);
  std::vector<std::shared_ptr<Signal>> consumers;
  for (int c = 0; c < 2; ++c) {
    // Each consumer writes only its own slot of got, and that slot is read only after the
    // consumer's Signal has been waited on.
    consumers.push_back(Go("consumer", [&got, out = outs[c], c] { got[c] = drain(*out); }));
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&input, p] {
      for (int i = 0; i < kEach; ++i) input->Send(eventNumber(p * kEach + i));
    });
  }
  // All producers are joined before Close, so no Send comes after the input is closed.
  for (std::thread& t : producers) t.join();
  input->Close();
  for (const auto& done : consumers) done->Wait();

  for (int c = 0; c < 2; ++c) {
    // The exact size, together with the duplicate check below, proves that each event arrived
    // exactly once.
    ASSERT_EQ(got[c].size(), static_cast<std::size_t>(kProducers * kEach));
    std::vector<int64_t> last(kProducers, -1);
    std::vector<bool> seen(kProducers * kEach, false);
    for (uint64_t id : got[c]) {
      // An ID is p × kEach + i, so dividing by kEach gives the producer; for example, 4001 came
      // from producer 2.
      const auto p = static_cast<std::size_t>(id / kEach);
      EXPECT_GT(static_cast<int64_t>(id), last[p]) << "producer " << p << " out of order";
      last[p] = static_cast<int64_t>(id);
      EXPECT_FALSE(seen[id]);
      seen[id] = true;
    }
  }
}

}  // namespace
}  // namespace qv::query
