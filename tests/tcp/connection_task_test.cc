// The task of an async connection, stepped by hand: its mailbox runs on a pool without threads and
// its stall timer on a fake clock, so every firing happens at a known instant on the test thread.

#include "tcp/connection_task.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/panic.h"
#include "tcp/reassembly.h"
#include "tcp_test_support.h"

namespace qv::tcp {
namespace {

using namespace std::chrono_literals;
using testing::CallLog;
using testing::Seg;

class TestOwner final : public ConnectionTaskOwner {
 public:
  std::shared_ptr<WorkerPool> taskPool() override { return pool; }
  Clock& taskClock() override { return clock; }
  const std::string& taskDevice() const override { return device; }
  void asyncStarted() override { ++active; }
  void asyncEnded() override { --active; }
  void connectionGaveUp() override { ++gave_up; }
  void forgetConnection(const tcpConnection&) override { ++forgotten; }

  std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>(0, "manual");
  FakeClock clock;
  std::string device = "taskdev";
  int active = 0;
  int gave_up = 0;
  int forgotten = 0;
};

class ConnectionTaskTest : public ::testing::Test {
 protected:
  void Start(testing::Script script) {
    conn_ = std::make_shared<tcpConnection>(7, std::make_unique<testing::RecordingHandler>('a', log_, std::move(script)));
    conn_->setAsyncMode(owner_);
    EXPECT_EQ(owner_->active, 1);
    EXPECT_EQ(conn_->status(), SyncStatus::Async);
  }
  // Sends a segment at the fake clock's current time and lets the task process it.
  void Send(Seg s) {
    capture::TcpPacket p = testing::Packet(s);
    p.IsRequest = s.dir == 'c';
    p.Timestamp = owner_->clock.Now();
    conn_->sendToTask(p);
    owner_->pool->RunPending();
  }
  void Advance(std::chrono::nanoseconds d) {
    owner_->clock.Advance(d);
    owner_->pool->RunPending();
  }
  // The calls made since the last look.
  std::vector<std::string> NewCalls() {
    std::vector<std::string> all = log_->Texts('a');
    std::vector<std::string> fresh(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  // Lets the stall timeout `d` pass: nothing happens a millisecond before it, the timer is pending.
  void ExpectQuietUntil(std::chrono::nanoseconds d) {
    Advance(d - 1ms);
    EXPECT_EQ(owner_->clock.PendingTimers(), 1u);
    EXPECT_TRUE(NewCalls().empty());
    Advance(1ms);
  }
  void Close() {
    conn_->close();
    owner_->pool->RunPending();
    EXPECT_EQ(owner_->active, 0);
    EXPECT_EQ(conn_->status(), SyncStatus::Closed);
  }

  std::shared_ptr<TestOwner> owner_ = std::make_shared<TestOwner>();
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
  std::shared_ptr<tcpConnection> conn_;
  std::size_t seen_ = 0;
};

TEST_F(ConnectionTaskTest, StalledMessageIsForcedOutAfterTwelvePointSixSeconds) {
  Start(testing::AlwaysNeedMore);
  const auto t0 = owner_->clock.Now();
  Send({'c', "PA", 101, 501, "AA"});
  EXPECT_EQ(NewCalls(), (std::vector<std::string>{"rsp nil", "reset", "req AA"}));
  // The timeout doubles without a delivery while nothing more arrived: 0.2 0.4 0.8 1.6 3.2 ...
  for (auto d : {200ms, 400ms, 800ms, 1600ms, 3200ms}) {
    ExpectQuietUntil(d);
    EXPECT_TRUE(NewCalls().empty());
    EXPECT_EQ(owner_->clock.PendingTimers(), 1u) << "re-armed after " << d.count() << "ms";
  }
  // ... and the 6.4 s timeout, above 5 s, forces the delivery.
  ExpectQuietUntil(6400ms);
  EXPECT_EQ(NewCalls(), (std::vector<std::string>{"req AA", "req nil"}));
  EXPECT_EQ(owner_->clock.PendingTimers(), 0u) << "an empty stream needs no timer";
  auto calls = log_->All();
  EXPECT_EQ(calls[calls.size() - 2].ts, t0) << "offered with the time of the segment";
  EXPECT_EQ(calls.back().ts, t0);
  Close();
  EXPECT_EQ(NewCalls(), (std::vector<std::string>{"rsp nil", "clear"}));
}

TEST_F(ConnectionTaskTest, AGrowingMessageIsOfferedUnforcedFirst) {
  Start(testing::AlwaysNeedMore);
  Send({'c', "PA", 101, 501, "AA"});
  NewCalls();
  Advance(100ms);
  Send({'c', "PA", 103, 501, "BB"});
  // The timeout keeps its 0.2 s value, counted again from the second segment.
  ExpectQuietUntil(200ms);
  EXPECT_EQ(NewCalls(), (std::vector<std::string>{"req AABB"})) << "offered, kept (16 or fewer beyond the run)";
  for (auto d : {400ms, 800ms, 1600ms, 3200ms}) {
    ExpectQuietUntil(d);
    EXPECT_TRUE(NewCalls().empty());
  }
  ExpectQuietUntil(6400ms);
  EXPECT_EQ(NewCalls(), (std::vector<std::string>{"req AABB", "req nil"}));
  Close();
}

TEST_F(ConnectionTaskTest, TheOtherDirectionRestartsTheTimeout) {
  Start(testing::AlwaysNeedMore);
  Send({'c', "PA", 101, 501, "Q"});
  Advance(100ms);
  Send({'s', "PA", 501, 102, "R"});
  EXPECT_EQ(NewCalls(), (std::vector<std::string>{"rsp nil", "reset", "req Q", "req Q", "req nil", "rsp R"}));
  for (auto d : {200ms, 400ms, 800ms, 1600ms, 3200ms}) ExpectQuietUntil(d);
  ExpectQuietUntil(6400ms);
  EXPECT_EQ(NewCalls(), (std::vector<std::string>{"rsp R", "rsp nil"})) << "the response side is the stalled one";
  Close();
}

TEST_F(ConnectionTaskTest, ASegmentNotKeptStopsTheTimer) {
  Start(testing::UntilSemicolon);
  Send({'c', "PA", 101, 501, "A"});
  EXPECT_EQ(owner_->clock.PendingTimers(), 1u);
  Send({'c', "PA", 101, 501, "A"});  // a retransmission: dropped
  EXPECT_EQ(owner_->clock.PendingTimers(), 0u);
  Advance(20s);
  EXPECT_EQ(NewCalls(), (std::vector<std::string>{"rsp nil", "reset", "req A"}));
  Close();
  EXPECT_EQ(NewCalls(), (std::vector<std::string>{"req A", "req nil", "rsp nil", "clear"}));
}

TEST_F(ConnectionTaskTest, GivingUpIgnoresTheRestAndSkipsTheFlush) {
  Start(testing::UntilSemicolon);
  Send({'c', "PA", 101, 501, "!tls"});
  EXPECT_EQ(owner_->gave_up, 1);
  EXPECT_EQ(conn_->status(), SyncStatus::IgnoredAsync);
  Send({'c', "PA", 105, 501, "more;"});
  Close();
  EXPECT_EQ(NewCalls(), (std::vector<std::string>{"rsp nil", "reset", "req !tls", "clear"}));
  EXPECT_EQ(owner_->gave_up, 1);
  EXPECT_EQ(owner_->forgotten, 0);
}

TEST_F(ConnectionTaskTest, APanicFinishesTheConnectionAndForgetsIt) {
  testing::LogCapture logs;
  Start([](bool, std::string_view bytes) -> DecoderResponse {
    if (bytes == "boom") ThrowPanic("handler exploded");
    return DecoderResponse::DecoderNeedMore;
  });
  Send({'c', "PA", 101, 501, "boom"});
  EXPECT_EQ(owner_->forgotten, 1);
  EXPECT_EQ(owner_->active, 0);
  EXPECT_EQ(conn_->status(), SyncStatus::Closed);
  EXPECT_EQ(owner_->clock.PendingTimers(), 0u);
  auto warned = logs.Matching("Recovered from panic:");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("[WARN]"), std::string::npos);
  EXPECT_NE(warned[0].find("taskdev handler exploded"), std::string::npos) << warned[0];
  // The exit steps still flushed and cleared; later segments and the close find a finished task.
  EXPECT_EQ(NewCalls(), (std::vector<std::string>{"rsp nil", "reset", "req boom", "rsp nil", "clear"}))
      << "the segment the handler failed on is not kept";
  Send({'c', "PA", 105, 501, "x"});
  conn_->close();
  owner_->pool->RunPending();
  EXPECT_TRUE(NewCalls().empty());
}

}  // namespace
}  // namespace qv::tcp
