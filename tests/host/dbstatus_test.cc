#include "host/dbstatus.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv::host {
namespace {

TEST(DbStatusTest, AliveForFifteenSeconds) {
  ResetCheckPoint();
  FakeClock clock;
  EXPECT_FALSE(IsAlive(clock));  // never set
  SetCheckPoint(clock);
  EXPECT_TRUE(IsAlive(clock));
  clock.Advance(std::chrono::seconds(14));
  EXPECT_TRUE(IsAlive(clock));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(IsAlive(clock));
  SetCheckPoint(clock);
  EXPECT_TRUE(IsAlive(clock));
  clock.Advance(std::chrono::nanoseconds(std::chrono::seconds(15)) - std::chrono::nanoseconds(1));
  EXPECT_TRUE(IsAlive(clock));
}

// One task sets, another reads (run under ThreadSanitizer too): once seen alive, the checkpoint stays
// alive while the clock stands still, whatever the writer does meanwhile.
TEST(DbStatusTest, WriterAndReaderTasks) {
  ResetCheckPoint();
  FakeClock clock;
  std::thread writer([&] {
    for (int i = 0; i < 1000; ++i) SetCheckPoint(clock);
  });
  bool seen = false;
  for (int i = 0; i < 1000; ++i) {
    bool alive = IsAlive(clock);
    if (seen) {
      EXPECT_TRUE(alive) << i;
    }
    seen = seen || alive;
  }
  writer.join();
  EXPECT_TRUE(IsAlive(clock));
}

}  // namespace
}  // namespace qv::host
