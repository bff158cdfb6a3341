#include "es/event_outbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "es/es_query_event.h"
#include "log/capture_output.h"

namespace qv::es {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<query::QueryEvent> Event() { return std::make_shared<EsQueryEvent>(); }

struct Fixture {
  explicit Fixture(std::size_t capacity) : events(MakeChan<std::shared_ptr<query::QueryEvent>>(capacity)) {}
  std::shared_ptr<QueryEventQueue> events;
  std::shared_ptr<DecodeCounters> counters = std::make_shared<DecodeCounters>();
};

TEST(EventOutboxTest, ABatchWaitsForItsWindowOrAFlush) {
  Fixture f(10);
  EventOutbox outbox(f.events, f.counters, 1h);
  for (int i = 0; i < 3; ++i) outbox.Put(Event());
  EXPECT_EQ(f.events->Len(), 0u);
  outbox.Flush();
  EXPECT_EQ(f.events->Len(), 3u);
  EXPECT_EQ(f.counters->Snapshot().eventsDropped, 0u);
}

TEST(EventOutboxTest, TheTaskSendsABatchOnItsOwn) {
  Fixture f(10);
  EventOutbox outbox(f.events, f.counters, 1ms);
  outbox.Put(Event());
  outbox.Put(Event());
  // Nothing else happens: the outbox's task delivers them.
  EXPECT_TRUE(f.events->Recv());
  EXPECT_TRUE(f.events->Recv());
}

TEST(EventOutboxTest, NeverHoldsMoreThanTheQueueTakesAndNeverWaits) {
  Fixture f(2);
  {
    EventOutbox outbox(f.events, f.counters, 1h);
    for (int i = 0; i < 5; ++i) outbox.Put(Event());
    EXPECT_EQ(f.counters->Snapshot().eventsDropped, 3u);
    outbox.Flush();
    EXPECT_EQ(f.events->Len(), 2u);
    // The queue is full: a flush drops instead of waiting.
    outbox.Put(Event());
    outbox.Flush();
    EXPECT_EQ(f.counters->Snapshot().eventsDropped, 4u);
    // Stopping the outbox sends what it holds.
    f.events->TryRecv();
    outbox.Put(Event());
  }
  EXPECT_EQ(f.events->Len(), 2u);
  // A closed queue drops, it does not fail.
  f.events->Close();
  EventOutbox late(f.events, f.counters, 1h);
  late.Put(Event());
  late.Flush();
  EXPECT_EQ(f.counters->Snapshot().eventsDropped, 5u);
}

// Drops are logged as well as counted, at most once a minute: the first flush that meets them says how
// many were lost, the next ones within the minute stay silent.
TEST(EventOutboxTest, DropsAreLoggedAtMostOnceAMinute) {
  log::CaptureOutput logs;
  Fixture f(1);
  EventOutbox outbox(f.events, f.counters, 1h);
  for (int i = 0; i < 3; ++i) outbox.Put(Event());  // one fits the queue, two are dropped
  outbox.Flush();
  outbox.Put(Event());
  outbox.Flush();
  const std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u) << logs.Text();
  EXPECT_NE(lines[0].find("[WARN]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("2 query events dropped: the query-event queue was full"), std::string::npos)
      << lines[0];
  EXPECT_EQ(f.counters->Snapshot().eventsDropped, 3u);
}

}  // namespace
}  // namespace qv::es
