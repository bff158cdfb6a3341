#pragma once
// Check-ins: one status line per long-running component of the agent, reported to the service API once
// a minute with the agent's process id, version and start time; and the agent's start-up and shutdown
// events.
//
// A component registers under a name (Start), reports through the State handle it gets back, and exits
// the handle on every way out (StateExit). Parts without a handle call Update directly ("sniffer.Run",
// "Started"/"Exited"). Entries are never removed: an exited component keeps being reported.
//
// Threads: every operation may be called from any thread. The registry's mutex guards the task table and
// the agent status; each handle has its own mutex. Lock order: handle, then registry (a state change
// holds its handle's mutex while it stores the state). Send releases the registry's mutex before the
// network request.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "base/chan.h"
#include "base/checkin_state.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/signal.h"

namespace qv::api::checkin {

// The ticker subscriber name of the check-in schedule.
inline constexpr std::string_view kSendLoopSubscriber = "SendLoop";

// The check-in schedule: the first tick sends at once; afterwards one check-in per minute, at a second
// of the minute that depends on the seed text (the API token) and the host id, the same on every run.
class Schedule {
 public:
  Schedule(std::string_view seed_text, std::uint64_t host_id);

  // The lower 32 bits of IDFromString("<seed text>:<host id>").
  std::uint32_t Seed() const { return seed_; }
  // Whether a tick at Unix second `tick` is due for a check-in.
  bool Due(std::uint32_t tick) const { return !next_ || tick >= *next_; }
  // Records a check-in made at Unix second `now` and returns the time of the next one: the start of the
  // minute after `now`'s, plus RandomlyWithinNext's 0 to 59 seconds for the seed. So there is one check-in
  // in each minute, at most 119 seconds after the previous one.
  std::uint32_t Done(std::uint32_t now);

 private:
  std::uint32_t seed_ = 0;
  std::optional<std::uint32_t> next_;
};

// The check-in registry: the task table, the agent status and the API client to report them with.
// The process uses one (Default()); tests make their own. A registry must outlive its handles; its
// destructor ends the time-limit watchers.
class Registry {
 public:
  explicit Registry(Clock& clock = Clock::Real());
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Once, before any check-in: the agent name and version, the build version (its part after the last
  // space is the build identifier "sha"; none without a space or with the only space at the start) and
  // the API client. Reads the process id and the start time.
  void Setup(std::string agent, std::string version, std::string_view build_version,
             std::shared_ptr<Client> client);

  // Stores `state` with `message` for the component `name` and returns the state actually stored:
  // "Exited" becomes "ExitedOK" after no state, "", "OK", "Started" or "ExitedOK"; "ExitedWarn" after
  // "Warn" or "ExitedWarn"; "Exited" after anything else.
  std::string Update(const std::string& name, const std::string& state, const std::string& message);

  // Registers the component (state "Started") and returns its handle. With a positive `limit`, a
  // watcher stores "Timeout" when the handle makes no state change for that long (once per silence)
  // and warns "checkin timeout for <name>" (at most once a minute).
  std::shared_ptr<State> Start(const std::string& name) { return StartWithTimeout(name, {}); }
  std::shared_ptr<State> StartWithTimeout(const std::string& name, std::chrono::nanoseconds limit);

  // Sends one check-in now: the status with every entry of the task table. Failures are logged ("checkin
  // failed: ...", "checkin failed with http status ..."); the next check-in is the retry.
  void Send(std::uint64_t host_id);

  // Runs the check-in schedule (see Schedule) on the ticks of `ticks` until the queue is closed. The
  // run sequence passes the API token as `seed_text`; it is never logged.
  void SendLoop(std::string_view seed_text, std::uint64_t host_id, Chan<Clock::WallTime>& ticks);

  // A copy of the agent status (Ts: the latest check-in) with the task table, sorted by name.
  AgentStatus Status() const;

 private:
  class handle;

  Clock& clock_;
  const std::shared_ptr<Signal> closing_ = MakeSignal();  // closed by the destructor: watchers end

  mutable std::mutex mu_;
  AgentStatus status_;                             // guarded by mu_; Tasks unused
  std::map<std::string, AgentTaskStatus> tasks_;   // guarded by mu_
  std::string agent_;                              // guarded by mu_
  std::shared_ptr<Client> client_;                 // guarded by mu_
  std::vector<std::shared_ptr<Signal>> watchers_;  // ends of the watcher tasks; guarded by mu_
};

// The process-wide registry (never destroyed).
Registry& Default();

// The operations of the process-wide registry.
inline void Setup(std::string agent, std::string version, std::string_view build_version,
                  std::shared_ptr<Client> client) {
  Default().Setup(std::move(agent), std::move(version), build_version, std::move(client));
}
inline std::string Update(const std::string& name, const std::string& state, const std::string& message) {
  return Default().Update(name, state, message);
}
inline std::shared_ptr<State> Start(const std::string& name) { return Default().Start(name); }
inline std::shared_ptr<State> StartWithTimeout(const std::string& name, std::chrono::nanoseconds limit) {
  return Default().StartWithTimeout(name, limit);
}
inline void Send(std::uint64_t host_id) { Default().Send(host_id); }
inline void SendLoop(std::string_view seed_text, std::uint64_t host_id, Chan<Clock::WallTime>& ticks) {
  Default().SendLoop(seed_text, host_id, ticks);
}

// The "Agent Startup" event: "<agent> starting version <version>". Logs "sent agent startup event to
// API" or, on failure, "could not send agent startup event to API: <error>"; returns the error.
Error SendStartupEvent(Client& client, std::uint64_t host_id, std::string_view agent,
                       std::string_view version, const Clock& clock = Clock::Real());

// The "Agent Shutdown" event with `message`, sent before returning. Logs "sending shutdown event" and,
// on failure, "could not send shutdown event: <error>"; returns the error.
Error SendShutdownEvent(Client& client, std::uint64_t host_id, std::string_view message,
                        const Clock& clock = Clock::Real());

}  // namespace qv::api::checkin
