/*
 * Keeps each feature's status inside the registry and publishes it. Every state report goes
 * through the feature's reportLocked, which swaps Ok for its override, fills in the default
 * severity and raises the registry's changed flag only for a new state or severity; attribute
 * changes raise it too. SendLoop reads that flag on each tick, builds the whole list under the
 * mutex, compares it with the last successful publication and calls the API without the lock.
 * Mirrored check-in names are mapped through a fixed table to a state and explanation.
 */
#include "api/features.h"

#include <utility>

#include "base/format.h"
#include "base/panic.h"
#include "log/log.h"

namespace qv::api::features {
namespace {

// Publishing delays, in seconds.
constexpr std::uint64_t kFirstDelay = 15;
// These delays are added to the tick's Unix second, not to wall time read here.
constexpr std::uint64_t kIdleDelay = 15;
constexpr std::uint64_t kFailureDelay = 37;
constexpr std::uint64_t kSettleDelay = 3;

constexpr const char* kInvalidState = "invalid state";

// This relies on the enum order: Uninitialized (1) is below the range, so it can never be
// reported.
bool reportable(ServiceState s) { return s >= ServiceState::kUnsupported && s <= ServiceState::kFailed; }
// kUnspecified (0) through kError (3) pass; any larger byte value is rejected.
bool validSeverity(ServiceStateSeverity s) { return s <= ServiceStateSeverity::kError; }

// The sub-second part is truncated, so a tick at 100.9 s counts as second 100.
std::uint64_t unixSecond(Clock::WallTime t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

struct mirrored {
  const char* checkin;
  ServiceState state;
  const char* extra;
};
// mirror scans this table linearly; an empty extra means no explanation.
constexpr mirrored kMirror[] = {
    {kStateStarted, ServiceState::kInitializing, ""},
    {kStateOK, ServiceState::kOk, ""},
    {kStateWarn, ServiceState::kTemporaryFailure, ""},
    {kStateError, ServiceState::kTemporaryFailure, ""},
    {kStateTimeout, ServiceState::kTemporaryFailure, "timeout"},
    {kStateUnfinished, ServiceState::kTemporaryFailure, "incorrect or missing db credentials"},
    {kStateExitedOK, ServiceState::kCancelled, ""},
    {kStateExitedWarn, ServiceState::kFailed, ""},
    {kStateExited, ServiceState::kFailed, ""},
};

// The debugging form of a report: every record and field named, attributes shown as absent (nil) when
// the feature has none.
struct goAttributes {
  std::map<std::string, std::string> m;
  std::string String() const { return Sprintf("%v", m); }
  // A report with no attributes carries an empty map, so it prints in the nil form here.
  std::string GoString() const { return m.empty() ? "map[string]string(nil)" : Sprintf("%#v", m); }
};
struct goFeature {
  std::string Name, Description, State, Severity, StateExtra;
  goAttributes Attributes;
  std::uint32_t Ts = 0;
  auto GoFields() const {
    return GoStruct("api.AgentFeature",
                    {"Name", "Description", "State", "Severity", "StateExtra", "Attributes", "Ts"}, Name,
                    Description, State, Severity, StateExtra, Attributes, Ts);
  }
};
std::vector<goFeature> goForm(const std::vector<AgentFeature>& list) {
  std::vector<goFeature> out;
  out.reserve(list.size());
  for (const AgentFeature& f : list) {
    out.push_back({f.Name, f.Description, f.State, f.Severity, f.StateExtra, {f.Attributes}, f.Ts});
  }
  return out;
}

// Name, Description and Ts are left out, so a feature whose only change is its last-report time is
// not counted as changed.
bool samePublished(const AgentFeature& a, const AgentFeature& b) {
  return a.State == b.State && a.Severity == b.Severity && a.StateExtra == b.StateExtra &&
         a.Attributes == b.Attributes;
}

}  // namespace

std::string String(ServiceState s) {
  switch (s) {
    case ServiceState::kUninitialized:
      return "Uninitialized";
    case ServiceState::kUnsupported:
      return "Unsupported";
    case ServiceState::kDisabled:
      return "Disabled";
    case ServiceState::kInitializing:
      return "Initializing";
    case ServiceState::kCancelled:
      return "Cancelled";
    case ServiceState::kOk:
      return "Ok";
    case ServiceState::kSetupRequired:
      return "SetupRequired";
    case ServiceState::kTemporaryFailure:
      return "TemporaryFailure";
    case ServiceState::kFailed:
      return "Failed";
  }
  return "?";
}

// A feature that was registered but never reported still holds kUnspecified and is published with
// the severity "?".
std::string String(ServiceStateSeverity s) {
  switch (s) {
    case ServiceStateSeverity::kInfo:
      return "info";
    case ServiceStateSeverity::kWarn:
      return "warn";
    case ServiceStateSeverity::kError:
      return "error";
    case ServiceStateSeverity::kUnspecified:
      break;
  }
  return "?";
}

ServiceStateSeverity DefaultSeverity(ServiceState s) {
  switch (s) {
    case ServiceState::kSetupRequired:
    case ServiceState::kTemporaryFailure:
      return ServiceStateSeverity::kWarn;
    case ServiceState::kFailed:
      return ServiceStateSeverity::kError;
    default:
      return ServiceStateSeverity::kInfo;
  }
}

// One feature. Its fields are guarded by the registry's mutex.
class Registry::feature final : public Feature, public std::enable_shared_from_this<feature> {
 public:
  feature(Registry& registry, FeatureStatus status) : registry_(registry), s_(std::move(status)) {}

  void MirrorCheckin(State& state) override {
    state.Subscribe([self = shared_from_this()](const std::string& checkin) { self->mirror(checkin); });
  }

  // Uninitialized (1) is accepted here so that the replacement can be removed; only 0 and values
  // above Failed are refused. The current state is left as it is until the next Ok report.
  void OverrideOkState(ServiceState state, ServiceStateSeverity severity, std::string extra) override {
    if (static_cast<int>(state) == 0 || state > ServiceState::kFailed || !validSeverity(severity)) {
      ThrowPanic(kInvalidState);
    }
    std::lock_guard lock(registry_.mu_);
    s_.OkState = state;
    s_.OkSeverity = severity;
    s_.OkExtra = std::move(extra);
  }

  // A missing key counts as an empty value, so setting "" on a key absent from an existing map
  // changes nothing. When the map is still absent, the same call creates it.
  void SetAttribute(const std::string& key, const std::string& value) override {
    if (key.empty()) ThrowPanic("blank attributes not allowed");
    std::lock_guard lock(registry_.mu_);
    if (s_.Attributes) {
      auto it = s_.Attributes->find(key);
      if ((it == s_.Attributes->end() ? std::string() : it->second) == value) return;
    } else {
      s_.Attributes.emplace();
    }
    (*s_.Attributes)[key] = value;
    s_.StateLastTs = host::Ts::Now(registry_.clock_);
    registry_.changed_ = true;
  }

  void SetState(ServiceState state) override { SetStateExtra(state, ServiceStateSeverity::kUnspecified, ""); }

  void SetStateExtra(ServiceState state, ServiceStateSeverity severity, std::string extra) override {
    validate(state, severity);
    std::lock_guard lock(registry_.mu_);
    reportLocked(state, severity, std::move(extra));
  }

  void SetStateIf(ServiceState expected, ServiceState state, ServiceStateSeverity severity,
                  std::string extra) override {
    validate(state, severity);
    std::lock_guard lock(registry_.mu_);
    // The comparison uses the stored state, which is already replaced: with an Ok override in
    // place, `expected` kOk never matches.
    if (s_.State == expected) reportLocked(state, severity, std::move(extra));
  }

  void SetStateIfNot(ServiceState excluded, ServiceState state, ServiceStateSeverity severity,
                     std::string extra) override {
    validate(state, severity);
    std::lock_guard lock(registry_.mu_);
    if (s_.State != excluded) reportLocked(state, severity, std::move(extra));
  }

  // Callers hold the registry's mutex.
  const FeatureStatus& statusLocked() const { return s_; }

 private:
  // Checked whether or not a conditional report happens, so that a bad call shows on its first run.
  static void validate(ServiceState state, ServiceStateSeverity severity) {
    if (!reportable(state) || !validSeverity(severity)) ThrowPanic(kInvalidState);
  }

  void reportLocked(ServiceState state, ServiceStateSeverity severity, std::string extra) {
    // The override is applied before the default severity. Example: OkState TemporaryFailure with
    // OkSeverity kUnspecified turns an Ok report into TemporaryFailure "warn".
    if (state == ServiceState::kOk && s_.OkState != ServiceState::kUninitialized) {
      state = s_.OkState;
      severity = s_.OkSeverity;
      extra = s_.OkExtra;
    }
    if (severity == ServiceStateSeverity::kUnspecified) severity = DefaultSeverity(state);
    const host::Ts now = host::Ts::Now(registry_.clock_);
    // A new explanation under the same state and severity is dropped. Example: TemporaryFailure
    // "timeout" followed by TemporaryFailure "x" keeps "timeout".
    if (state != s_.State || severity != s_.Severity) {
      s_.State = state;
      s_.Severity = severity;
      s_.StateExtra = state == ServiceState::kOk ? std::string() : std::move(extra);
      s_.StateStartingTs = now;
      registry_.changed_ = true;
    }
    // The last-report time moves without raising changed_, so it is only sent along with the next
    // real change.
    s_.StateLastTs = now;
    ++s_.TotalReports;
  }

  // This runs under the check-in handle's mutex, and SetStateExtra then takes the registry's.
  void mirror(const std::string& checkin) {
    for (const mirrored& m : kMirror) {
      if (checkin == m.checkin) {
        SetStateExtra(m.state, ServiceStateSeverity::kUnspecified, m.extra);
        return;
      }
    }
    log::Warnln("MirrorCheckin: unknown checkin state", checkin);
  }

  Registry& registry_;
  FeatureStatus s_;
};

Registry::Registry(const Clock& clock) : clock_(clock) {}

std::shared_ptr<Feature> Registry::Register(const std::string& name, const std::string& description) {
  FeatureStatus status;
  status.Name = name;
  status.Description = description;
  // A feature that was never reported publishes its registration time as Ts.
  status.StateStartingTs = status.StateLastTs = host::Ts::Now(clock_);
  auto f = std::make_shared<feature>(*this, std::move(status));
  std::lock_guard lock(mu_);
  // A feature of the same name is dropped from the registry, but its holders keep it alive, and
  // its reports still raise changed_.
  features_[name] = f;
  changed_ = true;
  return f;
}

std::optional<FeatureStatus> Registry::Lookup(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = features_.find(name);
  if (it == features_.end()) return std::nullopt;
  // This is a copy taken under the lock, so the caller reads it without the mutex.
  return it->second->statusLocked();
}

bool Registry::Changed() const {
  std::lock_guard lock(mu_);
  return changed_;
}

std::vector<AgentFeature> Registry::reportLocked() const {
  std::vector<AgentFeature> report;
  report.reserve(features_.size());
  // The map iterates in name order, so the report is sorted by name.
  for (const auto& [name, f] : features_) {
    const FeatureStatus& s = f->statusLocked();
    report.push_back(AgentFeature{s.Name, s.Description, String(s.State), String(s.Severity), s.StateExtra,
                                  s.Attributes.value_or(std::map<std::string, std::string>{}),
                                  s.StateLastTs.Unix()});
  }
  return report;
}

void Registry::SendLoop(std::string agent, std::uint64_t host_id, AgentsService& api,
                        Chan<Clock::WallTime>& ticks) {
  std::uint64_t next = std::uint64_t{host::Ts::Now(clock_).Unix()} + kFirstDelay;
  // Trace: nothing has changed at start+15, so settle is armed and each later tick checks again; a
  // change seen at second 20 sets next to 23, and the list is sent at 23. Changes made before
  // start+15 are sent at once.
  bool settle = false;  // armed while nothing is pending: the next change waits kSettleDelay
  std::map<std::string, AgentFeature> published;
  while (std::optional<Clock::WallTime> tick = ticks.Recv()) {
    const std::uint64_t now = unixSecond(*tick);
    // Ticks before `next` return early without taking the lock.
    if (now < next) continue;
    std::vector<AgentFeature> report;
    {
      std::lock_guard lock(mu_);
      if (!changed_) {
        settle = true;
        continue;
      }
      if (settle) {
        settle = false;
        next = now + kSettleDelay;
        continue;
      }
      // The flag is cleared under the same lock that builds the report, so a change made after
      // this point is marked again.
      changed_ = false;
      report = reportLocked();
    }
    std::vector<AgentFeature> changed;
    for (const AgentFeature& f : report) {
      auto it = published.find(f.Name);
      if (it == published.end() || !samePublished(it->second, f)) changed.push_back(f);
    }
    // A change that was undone before publishing, such as Ok to TemporaryFailure and back, sends
    // nothing.
    if (changed.empty()) {
      next = now + kIdleDelay;
      continue;
    }
    // Either form is only what gets logged; the whole report is always sent.
    if (changed.size() == report.size()) {
      log::Printf("features.SendLoop: %#v", goForm(report));
    } else {
      log::Printf("features.SendLoop changed: %#v", goForm(changed));
    }
    // The mutex is not held here, so features can keep reporting during the request.
    const ApiResult r = api.PublishFeatures(host_id, agent, report);
    if (!r.ok()) {
      log::Warnln("SendLoop error:", r.Err);
      next = now + kFailureDelay;
      std::lock_guard lock(mu_);
      changed_ = true;  // the next attempt sends the list anew
      continue;
    }
    // This is replaced only after a success, and with exactly what was sent.
    published.clear();
    for (AgentFeature& f : report) {
      // The name is copied first so that the key does not depend on f once f has been moved.
      std::string name = f.Name;
      published.emplace(std::move(name), std::move(f));
    }
    next = now + kIdleDelay;
  }
}

Registry& Default() {
  // Never destroyed: tasks may still report while the process ends.
  static Registry* const registry = new Registry();
  return *registry;
}

}  // namespace qv::api::features
