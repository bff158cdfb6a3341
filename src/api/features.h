#pragma once
// Feature publishing: which features of the agent work. Every feature has a state from a fixed list, a
// severity and an optional explanation; components change them as they go, and one task publishes the
// whole list to the service API soon after a change and otherwise rarely, never sending a report that
// says nothing new. A feature can follow the check-in state of a component (MirrorCheckin).
//
// Threads: every operation may be called from any thread. One registry mutex guards the registry, every
// feature and the changed flag; the publisher holds it only while it builds a report, never during the
// network request. A mirrored state arrives through the check-in callback, which runs under the
// check-in handle's mutex and then takes the registry's (lock order: check-in handle, then features).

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
#include "host/ts.h"

namespace qv::api::features {

// The ticker subscriber name of the publisher.
inline constexpr std::string_view kSendLoopSubscriber = "FeatureSendLoop";

enum class ServiceState : std::uint8_t {
  kUninitialized = 1,  // registered, never reported (cannot be reported)
  kUnsupported = 2,
  kDisabled = 3,
  kInitializing = 4,
  kCancelled = 5,
  kOk = 6,
  kSetupRequired = 7,
  kTemporaryFailure = 8,
  kFailed = 9,
};
// "Uninitialized" ... "Failed"; "?" for any other value.
std::string String(ServiceState s);

enum class ServiceStateSeverity : std::uint8_t {
  kUnspecified = 0,  // take the state's default severity
  kInfo = 1,
  kWarn = 2,
  kError = 3,
};
// "info", "warn", "error"; "?" for any other value.
std::string String(ServiceStateSeverity s);

// The severity a state has when none is given: "warn" for SetupRequired and TemporaryFailure, "error"
// for Failed, "info" for the others.
ServiceStateSeverity DefaultSeverity(ServiceState s);

// A registered feature. A state outside Unsupported..Failed, a severity above kError or an empty
// attribute key is a programming error: qv::Panic("invalid state") or ("blank attributes not allowed").
class Feature {
 public:
  virtual ~Feature() = default;
  // Follows the check-in state of `state`'s component from now on (its callback is replaced):
  // Started -> Initializing; OK -> Ok; Warn, Error -> TemporaryFailure; Timeout -> TemporaryFailure
  // "timeout"; Unfinished -> TemporaryFailure "incorrect or missing db credentials"; ExitedOK ->
  // Cancelled; ExitedWarn, Exited -> Failed. Other states are warned about and change nothing.
  virtual void MirrorCheckin(State& state) = 0;
  // What "Ok" is replaced by from now on; Uninitialized removes the replacement. Publishes nothing.
  virtual void OverrideOkState(ServiceState state, ServiceStateSeverity severity, std::string extra) = 0;
  virtual void SetAttribute(const std::string& key, const std::string& value) = 0;
  // Reports the state with its default severity and no explanation.
  virtual void SetState(ServiceState state) = 0;
  // Reports the state. Only a new state or severity is stored (with the explanation, which is always
  // empty for Ok) and marks the registry changed; every report counts and moves the last-report time.
  virtual void SetStateExtra(ServiceState state, ServiceStateSeverity severity, std::string extra) = 0;
  // Reports the state only when the current one is `expected`.
  virtual void SetStateIf(ServiceState expected, ServiceState state, ServiceStateSeverity severity,
                          std::string extra) = 0;
  // Reports the state only when the current one is not `excluded`.
  virtual void SetStateIfNot(ServiceState excluded, ServiceState state, ServiceStateSeverity severity,
                             std::string extra) = 0;
};

// What a feature holds, for inspection.
struct FeatureStatus {
  std::string Name;
  std::string Description;
  ServiceState State = ServiceState::kUninitialized;
  ServiceStateSeverity Severity = ServiceStateSeverity::kUnspecified;
  std::string StateExtra;
  ServiceState OkState = ServiceState::kUninitialized;  // the replacement of Ok; Uninitialized: none
  ServiceStateSeverity OkSeverity = ServiceStateSeverity::kUnspecified;
  std::string OkExtra;
  std::optional<std::map<std::string, std::string>> Attributes;  // absent until the first is set
  host::Ts StateStartingTs;                                      // since when the state and severity hold
  host::Ts StateLastTs;                                          // the latest report or attribute change
  std::uint32_t TotalReports = 0;
};

// The feature registry and its publisher. The process uses one (Default()); tests make their own. A
// registry must outlive its features.
class Registry {
 public:
  explicit Registry(const Clock& clock = Clock::Real());
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A feature in the state Uninitialized, stored under its name (replacing one of the same name).
  std::shared_ptr<Feature> Register(const std::string& name, const std::string& description);

  // Publishes the features with `api`.PublishFeatures on the ticks of `ticks` until the queue is
  // closed, by the tick's Unix second: the first attempt 15 s after the loop starts; a change noticed
  // while idle waits 3 s for the changes that come with it; after a publication, or an attempt that
  // found nothing different from the last publication, 15 s; after a failure, 37 s, and then the list is
  // sent again whatever changed.
  void SendLoop(std::string agent, std::uint64_t host_id, AgentsService& api, Chan<Clock::WallTime>& ticks);

  std::optional<FeatureStatus> Lookup(const std::string& name) const;
  // Whether a change is waiting to be published.
  bool Changed() const;

 private:
  class feature;

  std::vector<AgentFeature> reportLocked() const;

  const Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<feature>> features_;  // guarded by mu_
  bool changed_ = false;                                      // guarded by mu_
};

// The process-wide registry (never destroyed).
Registry& Default();

inline std::shared_ptr<Feature> Register(const std::string& name, const std::string& description) {
  return Default().Register(name, description);
}
inline void SendLoop(std::string agent, std::uint64_t host_id, AgentsService& api,
                     Chan<Clock::WallTime>& ticks) {
  Default().SendLoop(std::move(agent), host_id, api, ticks);
}

}  // namespace qv::api::features
