/*
 * Runs the watchdog loop. On each one-minute tick it compares the bindings fingerprint with a
 * baseline and, when noTraffic is set, consumes the traffic-seen flag. The first reason to exit
 * arms a delayed exit timer, stops all sniffers and waits for quit. Each seam in WatchdogParams
 * falls back to the real clock, exit, traffic test or stop action when it is not given.
 */
#include "tcp/watchdog.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/select.h"
#include "base/task.h"
#include "log/log.h"
#include "tcp/connection_sniffer.h"

namespace qv::tcp {

namespace {

constexpr auto kTick = std::chrono::minutes(1);
constexpr auto kQuitExitDelay = std::chrono::seconds(10);
constexpr auto kMessageExitDelay = std::chrono::seconds(20);
constexpr int kUnresolvedTicks = 15;
constexpr int kIdleMinutesLimit = 61;

[[noreturn]] void exitProcess(int status) {
  log::ExitProcess(status);
}

}  // namespace

void Watchdog(const WatchdogParams& p) {
  Clock& clock = p.clock ? *p.clock : Clock::Real();
  const std::function<void(int)> exit = p.exit ? p.exit : std::function<void(int)>(exitProcess);
  const std::function<bool()> trafficSeen = p.trafficSeen ? p.trafficSeen : consumeTrafficSeen;
  const std::function<void()> stopAll =
      p.stopAll ? p.stopAll : [] { Go("nukeAllSniffers", nukeAllSniffers); };

  bool armed = false;
  std::unique_ptr<Timer> ticker;
  std::unique_ptr<Timer> exitTimer;
  auto exited = MakeSignal();  // closed once the exit function has returned (tests)
  // arm schedules exit(0) after the delay and stops the ticker, so no further tick arrives. armed
  // tells the catch block that an exit was promised.
  auto arm = [&](std::chrono::nanoseconds delay) {
    armed = true;
    exitTimer = clock.AfterFunc(delay, [exit, exited] {
      exit(0);
      exited->CloseOnce();
    });
    if (ticker) ticker->Stop();
  };

  try {
    // An unresolvable start gives an empty baseline. The first later non-empty fingerprint then
    // becomes the baseline, in the last branch below.
    std::string baseline = p.fingerprint();
    ticker = clock.NewTicker(kTick);
    QV_DEBUG("Network watchdog started");
    int unresolved = 0;
    int idleMinutes = 0;
    for (;;) {
      bool quit = false;
      Select().Recv(ticker->C()).OnSignal(*p.quit, [&] { quit = true; }).Run();
      if (quit) {
        QV_DEBUG("Network watchdog was asked to quit");
        arm(kQuitExitDelay);
        stopAll();
        break;
      }

      std::string message;
      const std::string current = p.fingerprint();
      auto changed = [&](const std::string& now) {
        return Sprintf("Bindings (%v/%s/%t) changed from {%s} to {%s}", p.devices, p.binding, p.supportIPv6,
                       baseline, now);
      };
      if (!baseline.empty()) {
        if (current == baseline) {
          unresolved = 0;
        } else if (!current.empty()) {
          message = changed(current);
        } else {
          // The message comes on the 15th unresolvable tick in a row: unresolved is 14 at the
          // check, before the increment. A matching tick resets the count, and a different
          // non-empty fingerprint gives a message at once.
          if (unresolved == kUnresolvedTicks - 1) message = changed("unresolvable");
          ++unresolved;
        }
      } else if (current.empty()) {
        if (unresolved == kUnresolvedTicks - 1) message = "Could not resolve bindings";
        ++unresolved;
      } else {
        baseline = current;
        unresolved = 0;
      }

      bool inactivity = false;
      if (p.noTraffic) {
        if (trafficSeen()) {
          if (p.checkin) p.checkin->Ok();
          idleMinutes = 0;
        } else {
          // The first idle minute reports nothing. From the second idle minute in a row, each tick
          // reports an error to the check-in.
          if (idleMinutes != 0 && p.checkin) p.checkin->Error("");
          ++idleMinutes;
          if (idleMinutes < kIdleMinutesLimit) {
            QV_DEBUGLN("Network watchdog inactivityMinutes =", idleMinutes);
          } else if (idleMinutes == kIdleMinutesLimit && message.empty()) {
            message = Sprintf("No sniffer activity in %d minutes, forcing agent exit", idleMinutes);
            inactivity = true;
          }
        }
      }

      if (!message.empty()) {
        QV_WARN(message);
        arm(kMessageExitDelay);
        // noTraffic is called only for the inactivity exit, after the exit timer has been armed.
        if (inactivity) p.noTraffic();
        stopAll();
        // The loop waits here for quit to be closed. The armed timer still calls exit even if quit
        // never is.
        p.quit->Wait();
        QV_DEBUG("BreakLoop worked");
        break;
      }
    }
    // Reached only with an injected exit that returns; the default exit ends the process first.
    exited->Wait();
  } catch (...) {
    // With the timer armed, an exception calls exit at once instead of after the delay. Otherwise
    // the watchdog simply ends.
    if (armed) exit(0);
  }
}

}  // namespace qv::tcp
