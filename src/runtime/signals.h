#pragma once
// Termination signals. SIGHUP, SIGINT and SIGTERM are blocked in every thread from the start of main
// and taken by one signal task, so that no thread is ever interrupted by them and the agent can
// report its shutdown to the service before it ends.

#include <chrono>
#include <functional>
#include <string>

#include "base/clock.h"

namespace qv::runtime {

// Blocks SIGHUP, SIGINT and SIGTERM in the calling thread. Called first thing in main, before any
// thread exists, so that every thread inherits the mask.
void BlockStandardSignals();

// The signal loop: takes SIGHUP, SIGINT and SIGTERM one at a time and calls `handler` with each, on
// the calling task. Never returns. A second call in the process is fatal ("HandleStandardSignals
// called twice").
[[noreturn]] void HandleStandardSignals(const std::function<void(int)>& handler);

// "hangup", "interrupt", "terminated"; other signals by their number ("signal 10").
std::string SignalName(int sig);

// What the agent's handler needs. `sendShutdown` sends the shutdown event with the message and
// returns when the send has returned; `exit` ends the process (default: flush and _exit).
struct ShutdownOnSignalParams {
  std::string name;
  std::string version;
  std::function<void(const std::string& message)> sendShutdown;
  Clock* clock = nullptr;                // default: real time
  std::function<void(int status)> exit;  // default: ends the process at once
  // Runs the agent's orderly shutdown (queues drained, last points sent) and returns once it has
  // completed or its own time bound has passed. Absent: nothing is drained.
  std::function<void()> orderlyStop;
};

// The agent's handler of the first termination signal: sends the shutdown event ("NAME VERSION
// stopped: signal received (SIGNAL)") on a task of its own, runs `orderlyStop` meanwhile, waits for the
// event at most 5.5 seconds from the signal, logs "NAME version VERSION exiting on SIGNAL
// [event:sent|event:timeout] " and ends the process with status 0.
void ShutdownOnSignal(int sig, const ShutdownOnSignalParams& params);

inline constexpr std::chrono::milliseconds kShutdownEventWait{5500};

}  // namespace qv::runtime
