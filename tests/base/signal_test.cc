/*
 * Tests Signal, a flag that closes once: closing releases every present and later Wait, and
 * WaitFor then reports true. Close panics on a signal that is already closed, while CloseOnce
 * returns whether this call did the closing.
 */
#include "base/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/panic.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(SignalTest, CloseReleasesPresentAndFutureWaiters) {
  Signal sig;
  EXPECT_FALSE(sig.Closed());
  std::vector<std::thread> waiters;
  std::atomic<int> released{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      sig.Wait();
      ++released;
    });
  }
  // Waiters may reach Wait before or after Close; either way each of them must return.
  sig.Close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released, 4);
  EXPECT_TRUE(sig.Closed());
  sig.Wait();  // returns at once
  EXPECT_TRUE(sig.WaitFor(0ns));
}

TEST(SignalTest, WaitForTimesOutOnAnOpenSignal) {
  Signal sig;
  EXPECT_FALSE(sig.WaitFor(1ms));
  EXPECT_FALSE(sig.Closed());
}

TEST(SignalTest, StrictCloseRefusesASecondClose) {
  struct Case {
    const char* name;
    bool first_strict;
  };
  // Whichever call closed it first, a closed signal makes a strict Close panic and CloseOnce
  // return false.
  for (const Case& c : {Case{"Close then Close", true}, Case{"CloseOnce then Close", false}}) {
    Signal sig;
    if (c.first_strict) {
      sig.Close();
    } else {
      EXPECT_TRUE(sig.CloseOnce());
    }
    EXPECT_THROW(sig.Close(), Panic) << c.name;
    EXPECT_FALSE(sig.CloseOnce()) << c.name;
    EXPECT_TRUE(sig.Closed()) << c.name;
  }
}

TEST(SignalTest, ExactlyOneOfManyRacingClosersCloses) {
  for (int round = 0; round < 200; ++round) {
    Signal sig;
    std::atomic<int> winners{0};
    std::vector<std::thread> closers;
    for (int i = 0; i < 4; ++i) {
      closers.emplace_back([&] {
        if (sig.CloseOnce()) ++winners;
      });
    }
    sig.Wait();
    for (auto& t : closers) t.join();
    ASSERT_EQ(winners, 1);
  }
}

}  // namespace
}  // namespace qv
