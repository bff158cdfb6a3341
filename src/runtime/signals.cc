/*
 * Routes SIGHUP, SIGINT and SIGTERM to one loop instead of to asynchronous handlers. The signals
 * stay blocked in threads, and a single task takes them with sigwait and passes each one to a
 * callback. ShutdownOnSignal starts the timer before anything else, sends the shutdown event on a
 * task of its own, runs orderlyStop meanwhile, and then waits for whichever finishes first, the
 * event or the timer, before it logs and exits.
 */
#include "runtime/signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "base/format.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/task.h"
#include "log/log.h"

namespace qv::runtime {

namespace {

sigset_t standardSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStandardSignals() {
  const sigset_t set = standardSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void HandleStandardSignals(const std::function<void(int)>& handler) {
  static std::atomic<bool> running{false};
  // exchange sets the flag and returns its old value, so any call after the first is fatal.
  if (running.exchange(true)) log::Fatal("HandleStandardSignals called twice");
  const sigset_t set = standardSignals();
  // Blocked here too, in case this task's thread was made before the mask was set.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    int sig = 0;
    // A failed wait is retried, and the handler only ever sees a signal that was really taken.
    if (sigwait(&set, &sig) != 0) continue;
    handler(sig);
  }
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

void ShutdownOnSignal(int sig, const ShutdownOnSignalParams& params) {
  Clock& clock = params.clock != nullptr ? *params.clock : Clock::Real();
  const std::string signal = SignalName(sig);
  // The timer starts before the event task and orderlyStop, so the 5.5 s bound covers both.
  std::unique_ptr<Timer> timer = clock.NewTimer(kShutdownEventWait);
  // The lambda gets copies of params and signal, so it keeps its own copies of the callback and
  // the name.
  std::shared_ptr<Signal> sent = Go("shutdown-event", [params, signal] {
    if (params.sendShutdown) {
      params.sendShutdown(
          Sprintf("%s %s stopped: signal received (%s)", params.name, params.version, signal));
    }
  });
  if (params.orderlyStop) params.orderlyStop();
  std::string result;
  // The result is "[event:sent]" or "[event:timeout]", depending on which case fires.
  Select()
      .OnSignal(*sent, [&] { result = "[event:sent]"; })
      .Recv(timer->C(), [&](std::optional<Timer::WallTime>) { result = "[event:timeout]"; })
      .Run();
  log::Println(params.name, "version", params.version, "exiting on", signal, result, "");
  if (params.exit) {
    params.exit(0);
    return;
  }
  log::ExitProcess(0);
}

}  // namespace qv::runtime
