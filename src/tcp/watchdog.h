#pragma once
// The network watchdog: a task that ends the agent when the server bindings change, stay
// unresolvable for 15 minutes, or no traffic has been seen for 61 minutes. Once a minute it compares
// the bindings fingerprint with its baseline and tests the traffic-seen flags of the sniffers.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/signal.h"

namespace qv::tcp {

// The check-in component of the capture, as far as the watchdog reports to it.
class WatchdogCheckin {
 public:
  virtual ~WatchdogCheckin() = default;
  virtual void Ok() = 0;
  virtual void Error(const std::string& text) = 0;
};

struct WatchdogParams {
  std::vector<std::string> devices;  // the explicit capture devices (empty: all); for messages
  std::string binding;               // the binding option as the user gave it; for messages
  bool supportIPv6 = false;          // the IPv6 decision; for messages
  std::shared_ptr<Signal> quit;      // closed to ask the watchdog to end the agent
  WatchdogCheckin* checkin = nullptr;  // must outlive the watchdog; may be absent
  std::function<void()> noTraffic;     // optional: enables the inactivity rule, called before that exit

  // Seams. fingerprint: the current bindings text of devices, binding and IPv6 decision (required).
  std::function<std::string()> fingerprint;
  Clock* clock = nullptr;                // default: real time
  std::function<bool()> trafficSeen;     // default: consumeTrafficSeen
  std::function<void()> stopAll;         // default: nukeAllSniffers on a task of its own
  std::function<void(int status)> exit;  // default: ends the process at once
};

// Runs the watchdog on the calling task. It returns only when the injected exit function returns
// (tests) after the exit timer fired, or after a panic inside, which ends the watchdog (and the
// process at once, with status 0, when the exit timer was armed).
void Watchdog(const WatchdogParams& params);

}  // namespace qv::tcp
