#pragma once
// The task guard: runs a long-running task again after each panic, as long as panics stay within a
// rate limit, and ends the process when they come too often for too long.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/signal.h"

namespace qv::runtime {

struct RunOptions {
  double RateLimit = 0;                            // panics per second; 0: 1
  std::chrono::nanoseconds Timeout{0};             // how long the rate may stay above the limit; 0: 1 s
  std::chrono::nanoseconds RetryDelay{0};          // pause before a restart
  bool PrintStack = false;                         // log "[robustly] VALUE\nSTACK" for each panic
  std::function<void(const std::string&)> Logger;  // default: an INFO line
};

// Seams of Run for tests: the clock, and what ends the process when the guard gives up (default:
// the message and the stack on standard error, then status 2).
struct RunSeams {
  Clock* clock = nullptr;
  std::function<void(const std::string& message)> giveUp;
};

// Runs `task` until it returns normally, restarting it after every exception. The panic rate is
// estimated with a moving average of the inverse times between panics (of age Timeout seconds); once
// it has stayed above RateLimit for Timeout, the next panic gives up: "giving up after N errors at
// R/sec since TIME". Without options: 1 panic per second for 1 second. On the calling task.
void Run(const std::function<void()>& task, const RunOptions* options = nullptr, const RunSeams& seams = {});

// Starts `fn` as a named task (Go) under Run with `options`.
std::shared_ptr<Signal> GoRobust(std::string name, std::function<void()> fn, RunOptions options);

}  // namespace qv::runtime
