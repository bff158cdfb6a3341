/*
 * Runs a task again after each exception and stops restarting only when exceptions come too fast
 * for too long. Each exception adds the inverse of the time since the previous one to a moving
 * average. When that average first rises above the limit, the moment is noted. A later exception
 * that still finds the average above the limit at least Timeout after that moment ends the
 * process, or calls the giveUp seam instead.
 */
#include "runtime/robustly.h"

#include <cstdio>
#include <exception>
#include <optional>

#include "base/ewma.h"
#include "base/format.h"
#include "base/panic_text.h"
#include "base/task.h"
#include "base/time_text.h"
#include "log/log.h"

namespace qv::runtime {

namespace {

// Writes with fwrite straight to stderr rather than through the logger, then exits with status 2.
[[noreturn]] void dieGivingUp(const std::string& message) {
  // As a panic nobody recovers: the message and the stack where it was raised, then status 2.
  const std::string text = "panic: " + message + "\n\n[task " + CurrentTaskName() + "]\n" + StackTraceText();
  std::fwrite(text.data(), 1, text.size(), stderr);
  log::ExitProcess(2);
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void Run(const std::function<void()>& task, const RunOptions* options, const RunSeams& seams) {
  Clock& clock = seams.clock != nullptr ? *seams.clock : Clock::Real();
  // Zero fields of RunOptions mean the defaults: 1 exception per second, allowed for 1 second.
  double limit = 1;
  std::chrono::nanoseconds timeout = std::chrono::seconds(1);
  RunOptions opts;
  if (options != nullptr) {
    opts = *options;
    if (opts.RateLimit != 0) limit = opts.RateLimit;
    if (opts.Timeout.count() != 0) timeout = opts.Timeout;
  }
  if (!opts.Logger) opts.Logger = [](const std::string& line) { log::Println(line); };

  // The average's age is the timeout in seconds.
  std::unique_ptr<ewma::MovingAverage> estimator = ewma::NewMovingAverage(seconds(timeout));
  int panics = 0;
  double rate = 0;
  Clock::WallTime last = clock.Now();
  bool withinLimit = true;
  bool beforeDeadline = true;
  std::optional<Clock::WallTime> excessStart;

  for (;;) {
    try {
      task();
      return;
    } catch (...) {
      const std::exception_ptr panic = std::current_exception();
      ++panics;
      const Clock::WallTime now = clock.Now();
      const double since = seconds(now - last);
      // Two exceptions at the same clock reading add no sample and leave the limit state as it
      // was.
      if (since > 0) {
        // Example: exceptions 0.25 s apart add a sample of 4 per second each time.
        estimator->Add(1 / since);
        rate = estimator->Value();
        if (rate > limit) {
          // Only the first exception above the limit starts the excess period; it restarts after
          // the rate falls back.
          if (withinLimit) excessStart = now;
          beforeDeadline = now < *excessStart + timeout;
          withinLimit = false;
        } else {
          withinLimit = true;
        }
      }
      last = now;
      // Gives up only when the rate is above the limit and the excess period is at least Timeout
      // old.
      if (!withinLimit && !beforeDeadline) {
        const std::string message =
            Sprintf("giving up after %d errors at %.2f/sec since %s", panics, rate, TimeString(*excessStart));
        if (seams.giveUp) {
          seams.giveUp(message);
          return;
        }
        dieGivingUp(message);
      }
      if (opts.PrintStack)
        opts.Logger(Sprintf("[robustly] %v\n%s", PanicValue(panic), PanicStackText(panic)));
      // The delay also runs after the first exception, before any restart.
      if (opts.RetryDelay.count() > 0) clock.Sleep(opts.RetryDelay);
    }
  }
}

std::shared_ptr<Signal> GoRobust(std::string name, std::function<void()> fn, RunOptions options) {
  return Go(std::move(name), [fn = std::move(fn), options = std::move(options)] { Run(fn, &options); });
}

}  // namespace qv::runtime
