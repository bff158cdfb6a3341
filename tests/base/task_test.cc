/*
 * Tests Go, which runs a named callable on its own thread and returns a handle whose Wait returns
 * once the task has ended. Also tests WaitGroup, whose count Add raises and Done lowers, and whose
 * Wait returns when the count is zero.
 */
#include "base/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/panic.h"

namespace qv {
namespace {

std::string osThreadName() {
  // Linux thread names hold at most 15 characters plus the terminator. So the buffer is 16 bytes,
  // and the longer task name shows as its first 15 characters, "SamplePacketSta".
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(TaskTest, TaskRunsUnderItsNameAndSignalsItsEnd) {
  struct Case {
    std::string name;
    std::string os_name;
  };
  for (const Case& c : {Case{"SampleStats", "SampleStats"},
                        Case{"SamplePacketStats-eth0", "SamplePacketSta"}}) {
    // Capacity 2 lets the task send both names with no receiver waiting, so done->Wait() can come
    // before the receives.
    Chan<std::string> names(2);
    auto done = Go(c.name, [&] {
      names.Send(CurrentTaskName());
      names.Send(osThreadName());
    });
    done->Wait();
    EXPECT_EQ(names.Recv(), c.name);
    EXPECT_EQ(names.Recv(), c.os_name);
  }
  EXPECT_EQ(CurrentTaskName(), "main");
}

TEST(TaskTest, CapturesAreReleasedBeforeTheEndIsSignalled) {
  auto resource = std::make_shared<int>(1);
  std::weak_ptr<int> watch = resource;
  auto done = Go("holder", [r = std::move(resource)] { (void)r; });
  done->Wait();
  EXPECT_TRUE(watch.expired());
}

TEST(TaskDeathTest, ExceptionEscapingATaskEndsTheProcessWithStatus2) {
  // The threadsafe style re-runs the test binary for the child, which suits a test whose process
  // already runs threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Go("Doomed", [] { ThrowPanic("boom"); })->Wait();
        std::exit(0);
      },
      testing::ExitedWithCode(2), "panic: boom.*task Doomed");
}

TEST(WaitGroupTest, WaitReturnsWhenAllTasksAreDone) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(std::chrono::nanoseconds(0))) << "nothing outstanding";
  constexpr int kTasks = 8;
  std::atomic<int> finished{0};
  wg.Add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    Go("worker", [&] {
      ++finished;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished, kTasks);
}

TEST(WaitGroupTest, WaitForTimesOutAndNegativeCountPanics) {
  WaitGroup wg;
  wg.Add(1);
  EXPECT_FALSE(wg.WaitFor(std::chrono::milliseconds(1)));
  wg.Done();
  EXPECT_THROW(wg.Done(), Panic);
}

}  // namespace
}  // namespace qv
