/*
 * Checks three pieces of signal handling: the names given to the three standard signals, that a
 * signal sent to the whole process reaches the handler on the task that called
 * HandleStandardSignals, and ShutdownOnSignal. ShutdownOnSignal reports a stop message, runs the
 * optional orderly stop, logs an exit line naming how the event went, and then calls the exit
 * callback. Each shutdown test passes its own FakeClock and callbacks through
 * ShutdownOnSignalParams, so the process never really exits and the time-out can be stepped by
 * hand.
 */
#include "runtime/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "base/signal.h"
#include "base/task.h"
#include "query/log_capture.h"

namespace qv::runtime {
namespace {

using namespace std::chrono_literals;

TEST(SignalName, TheThreeStandardSignals) {
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
}

// A signal sent to the process reaches the loop's handler, on the loop's task, whatever thread the
// kernel picks: every thread has the signals blocked.
TEST(HandleStandardSignals, DeliversToTheLoopWhileOtherThreadsRun) {
  // The block runs in a child process. The exit code equals the signal number only when the
  // handler ran on the "signals" task, so any other delivery ends with 1 and fails
  // ExitedWithCode(SIGTERM).
  EXPECT_EXIT(
      {
        BlockStandardSignals();
        std::shared_ptr<Signal> busy = Go("busy", [] {
          // A second task stays parked in pause, so the kernel has more than one thread it could
          // pick for the signal.
          for (;;) ::pause();
        });
        Go("signals", [] {
          HandleStandardSignals([](int sig) {
            if (CurrentTaskName() == "signals") ::_exit(sig);
            ::_exit(1);
          });
        });
        ::kill(::getpid(), SIGTERM);
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(SIGTERM), "");
}

// status stays -1 until the exit callback runs, which lets a test see whether the exit has
// happened yet. It is atomic because the time-out test sets it from the handler task.
struct ShutdownRun {
  FakeClock clock;
  std::atomic<int> status{-1};
  std::string message;
};

TEST(ShutdownOnSignal, EventSentBeforeTheLimit) {
  query::testing::LogCapture logs;
  log::SetLevel(log::LogLevel::kInfo);
  ShutdownRun run;
  // Fields in order: program name, version, reporter of the stop message, clock, exit callback.
  // The reporter returns at once, so the exit line says the event was sent.
  ShutdownOnSignalParams p{"qv-es-query", "1.8.283", [&](const std::string& m) { run.message = m; },
                           &run.clock, [&](int status) { run.status = status; }};
  ShutdownOnSignal(SIGTERM, p);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.message, "qv-es-query 1.8.283 stopped: signal received (terminated)");
  ASSERT_FALSE(logs.Lines().empty());
  const std::string line = logs.Lines().back();
  EXPECT_NE(line.find("] qv-es-query version 1.8.283 exiting on terminated [event:sent] \n"),
            std::string::npos)
      << line;
}

// The orderly stop runs to its end before the exit line and the exit; the event goes out meanwhile.
TEST(ShutdownOnSignal, TheOrderlyStopCompletesBeforeTheProcessEnds) {
  query::testing::LogCapture logs;
  log::SetLevel(log::LogLevel::kInfo);
  ShutdownRun run;
  int statusDuringStop = 0;
  ShutdownOnSignalParams p{"qv-es-query", "1.8.283", [&](const std::string& m) { run.message = m; },
                           &run.clock, [&](int status) { run.status = status; }};
  // Records status at the moment the orderly stop runs; still -1 there proves the exit callback
  // had not yet been called.
  p.orderlyStop = [&] {
    statusDuringStop = run.status;
    log::Printf("orderly stop done");
  };
  ShutdownOnSignal(SIGTERM, p);
  EXPECT_EQ(statusDuringStop, -1) << "the process ended before its queues drained";
  EXPECT_EQ(run.status, 0);
  const std::vector<std::string> lines = logs.Lines();
  ASSERT_GE(lines.size(), 2u);
  // Order matters: the orderly stop's own line must come just before the exit line, which is last.
  EXPECT_NE(lines[lines.size() - 2].find("orderly stop done"), std::string::npos);
  EXPECT_NE(lines.back().find("exiting on terminated [event:sent] \n"), std::string::npos) << lines.back();
}

TEST(ShutdownOnSignal, AnUnansweredEventTimesOutAfterFiveAndAHalfSeconds) {
  query::testing::LogCapture logs;
  log::SetLevel(log::LogLevel::kInfo);
  ShutdownRun run;
  auto release = MakeSignal();
  // The reporter blocks on release, so the event is never answered and only the clock can end the
  // wait.
  ShutdownOnSignalParams p{"qv-es-query", "1.8.283", [release](const std::string&) { release->Wait(); },
                           &run.clock, [&](int status) { run.status = status; }};
  std::shared_ptr<Signal> handled = Go("handler", [&] { ShutdownOnSignal(SIGHUP, p); });
  // Waits until the handler has armed its timer; advancing earlier could move the clock before the
  // timer exists and the deadline would never pass.
  run.clock.BlockUntilTimers(1);
  // 5499 ms is one millisecond short of the 5.5 s limit, so the handler must still be waiting; the
  // next 1 ms reaches it.
  run.clock.Advance(5499ms);
  EXPECT_FALSE(handled->Closed());
  run.clock.Advance(1ms);
  handled->Wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(logs.Lines().back().find("exiting on hangup [event:timeout] \n"), std::string::npos)
      << logs.Lines().back();
  // Lets the reporter still blocked in Wait return so its thread can finish.
  release->Close();
}

}  // namespace
}  // namespace qv::runtime
