/*
 * Keeps the check-in state of the agent's components and reports it to the service. Each
 * component's handle changes its state under its own mutex and then stores the result through
 * Registry::Update, which maps an exit onto the state the component had before. A handle started
 * with a time limit gets a watcher task that stores "Timeout" when the handle stays silent too
 * long; the registry's destructor closes a signal to end these watchers and waits for them.
 * SendLoop turns one-second ticks into one check-in per minute through Schedule, and Send
 * snapshots the table under the lock before the network call. Setup must run first, or Send only
 * warns that there is no client. The start-up and shutdown events are sent directly through the
 * client.
 */
#include "api/checkin.h"

#include <unistd.h>

#include <functional>
#include <utility>

#include "base/format.h"
#include "base/panic.h"
#include "base/select.h"
#include "base/task.h"
#include "host/ident.h"
#include "host/ts.h"
#include "host/uuid.h"
#include "log/log.h"

namespace qv::api::checkin {
namespace {

using namespace std::chrono_literals;

// A silence is warned about at most this often per component.
constexpr auto kTimeoutWarnEvery = 60s;
constexpr std::uint32_t kMinute = 60;

// Truncates to whole seconds since the epoch and narrows the count to 32 bits, the unit Schedule
// works in.
std::uint32_t unixSecond(Clock::WallTime t) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Takes the text after the last space: "1.2 abc123" gives "abc123"; "abc" and " abc" give ""; a
// trailing space also gives "".
std::string buildSha(std::string_view build_version) {
  const std::size_t space = build_version.rfind(' ');
  if (space == std::string_view::npos || space == 0) return {};
  return std::string(build_version.substr(space + 1));
}

// Level is always "info" and the UUID is fresh on each call; Group stays empty, so
// EventsService::Create sends it as "system".
Event lifecycleEvent(const Clock& clock, std::uint64_t host_id, std::string type, std::string message) {
  Event e;
  e.Start = host::Ts::Now(clock).Unix();
  e.UUID = host::Rand();
  e.Host = host_id;
  e.Type = std::move(type);
  e.Level = "info";
  e.Message = std::move(message);
  return e;
}

}  // namespace

Schedule::Schedule(std::string_view seed_text, std::uint64_t host_id)
    : seed_(static_cast<std::uint32_t>(host::IDFromString(Sprintf("%s:%d", seed_text, host_id)))) {}

std::uint32_t Schedule::Done(std::uint32_t now) {
  // The minute after the current one: a check-in made on a whole minute must not be repeated within it.
  const std::uint32_t minute = now - now % kMinute + kMinute;
  // Once next_ is set, Due stops answering true for every tick.
  next_ = host::Ts(minute).RandomlyWithinNext(kMinute, seed_).Unix();
  return *next_;
}

// The handle of one component. Its state lives in the registry's task table; the handle keeps what the
// state changes need: the exit mark, the callback and, with a time limit, the time of the last change.
class Registry::handle final : public State, public std::enable_shared_from_this<handle> {
 public:
  // last_ starts at registration, so the first silence is measured from Start.
  handle(Registry& registry, std::string name, std::chrono::nanoseconds limit)
      : registry_(registry), name_(std::move(name)), limit_(limit), last_(registry.clock_.Monotonic()) {}

  void CondOk(bool ok) override { ok ? change(kStateOK, "") : change(kStateError, ""); }
  void Error(const std::string& msg) override { change(kStateError, msg); }
  // Storing Error first makes Update turn the following Exited into plain "Exited" instead of
  // "ExitedOK". Both changes happen under one lock, so no other change can fall between them.
  void Exit(bool failing) override {
    std::lock_guard lock(mu_);
    if (failing) changeLocked(kStateError, "");
    changeLocked(kStateExited, "");
  }
  // Reads the registry's table under the registry mutex only, without taking the handle's mutex.
  std::string Get() const override {
    std::lock_guard lock(registry_.mu_);
    auto it = registry_.tasks_.find(name_);
    return it == registry_.tasks_.end() ? std::string() : it->second.Status;
  }
  std::string Name() const override { return name_; }
  void Ok() override { change(kStateOK, ""); }
  // Replaces any earlier callback. The callback then receives the stored state after each change,
  // including "Timeout".
  void Subscribe(std::function<void(const std::string&)> cb) override {
    std::lock_guard lock(mu_);
    cb_ = std::move(cb);
  }
  void Unfinished(const std::string& msg) override { change(kStateUnfinished, msg); }
  void Warn(const std::string& msg) override { change(kStateWarn, msg); }

  // The time-limit watcher, on a task of its own; ends when the handle exits or the registry closes.
  void Watch() {
    std::chrono::nanoseconds wait = limit_;
    // Time of the latest timeout warning, used to rate-limit the log line.
    std::optional<Clock::MonoTime> warned;
    for (;;) {
      std::unique_ptr<Timer> timer = registry_.clock_.NewTimer(wait);
      // Any result other than 0 (the timer's case) means the handle exited or the registry is
      // closing, and the watcher returns.
      if (Select().Recv(timer->C()).OnSignal(*exited_sig_).OnSignal(*registry_.closing_).Run() != 0) return;
      std::lock_guard lock(mu_);
      // Re-checked under mu_, because Exit may have run between the timer firing and the lock
      // being taken.
      if (exited_) return;
      const Clock::MonoTime now = registry_.clock_.Monotonic();
      const std::chrono::nanoseconds quiet = now - last_;
      if (quiet < limit_) {
        // Waits only for what is left: with a 30 s limit and a change 10 s ago, the next wait is
        // 20 s.
        wait = limit_ - quiet;
        continue;
      }
      wait = limit_;
      // A silence already marked keeps polling at the full limit without storing again, until a
      // state change clears timed_out_.
      if (timed_out_) continue;
      timed_out_ = true;
      // Update is called while mu_ is held, following the handle-then-registry lock order.
      const std::string stored = registry_.Update(name_, kStateTimeout, "");
      if (cb_) cb_(stored);
      if (!warned || now - *warned >= kTimeoutWarnEvery) {
        warned = now;
        log::Warnln("checkin timeout for", name_);
      }
    }
  }

 private:
  void change(const char* state, const std::string& msg) {
    std::lock_guard lock(mu_);
    changeLocked(state, msg);
  }

  void changeLocked(const char* state, const std::string& msg) {
    // Any change after the exit panics, including a second Exit.
    if (exited_) ThrowPanic(Sprintf("checkin %s for exited %s", state, name_));
    const std::string stored = registry_.Update(name_, state, msg);
    if (limit_ > std::chrono::nanoseconds::zero()) {
      last_ = registry_.clock_.Monotonic();
      timed_out_ = false;  // the silence is over
    }
    // Closing the signal wakes the watcher so it ends at once.
    if (std::string_view(state) == kStateExited) {
      exited_ = true;
      exited_sig_->Close();
    }
    // The callback runs with mu_ held, so a callback that changes this same handle would block on
    // mu_.
    if (cb_) cb_(stored);
  }

  Registry& registry_;
  const std::string name_;
  const std::chrono::nanoseconds limit_;  // zero: no watcher
  const std::shared_ptr<Signal> exited_sig_ = MakeSignal();

  mutable std::mutex mu_;
  Clock::MonoTime last_;                        // the latest state change (kept with a limit); guarded by mu_
  std::function<void(const std::string&)> cb_;  // guarded by mu_
  bool exited_ = false;                         // guarded by mu_
  bool timed_out_ = false;                      // "Timeout" stored for the current silence; guarded by mu_
};

Registry::Registry(Clock& clock) : clock_(clock) {}

// closing_ is closed first so the watchers return. The wait happens outside mu_ because a watcher
// still inside Update needs mu_ to finish.
Registry::~Registry() {
  closing_->Close();
  std::vector<std::shared_ptr<Signal>> watchers;
  {
    std::lock_guard lock(mu_);
    watchers.swap(watchers_);
  }
  for (const std::shared_ptr<Signal>& done : watchers) done->Wait();
}

void Registry::Setup(std::string agent, std::string version, std::string_view build_version,
                     std::shared_ptr<Client> client) {
  const std::uint32_t now = host::Ts::Now(clock_).Unix();
  std::lock_guard lock(mu_);
  status_.Pid = static_cast<int>(::getpid());
  status_.Version = std::move(version);
  status_.Started = now;
  status_.Sha = buildSha(build_version);
  status_.Ts = now;
  agent_ = std::move(agent);
  client_ = std::move(client);
}

// The entry is overwritten whole: message and time stamp (Unix seconds) are replaced together with
// the state.
std::string Registry::Update(const std::string& name, const std::string& state, const std::string& message) {
  const std::uint32_t now = host::Ts::Now(clock_).Unix();
  std::lock_guard lock(mu_);
  std::string stored = state;
  if (state == kStateExited) {
    auto it = tasks_.find(name);
    const std::string before = it == tasks_.end() ? std::string() : it->second.Status;
    if (before.empty() || before == kStateOK || before == kStateStarted || before == kStateExitedOK) {
      stored = kStateExitedOK;
    } else if (before == kStateWarn || before == kStateExitedWarn) {
      stored = kStateExitedWarn;
    }
  }
  tasks_[name] = AgentTaskStatus{name, stored, message, now};
  return stored;
}

std::shared_ptr<State> Registry::StartWithTimeout(const std::string& name, std::chrono::nanoseconds limit) {
  log::Debugln("checkin start for", name);
  auto h = std::make_shared<handle>(*this, name, limit);
  Update(name, kStateStarted, "");
  if (limit > std::chrono::nanoseconds::zero()) {
    std::lock_guard lock(mu_);
    // The Closed check and the push share mu_ with the destructor's swap, so a watcher is either
    // seen by the destructor or never started. The lambda keeps the handle alive while the watcher
    // runs.
    if (!closing_->Closed()) watchers_.push_back(Go("checkin.watch", [h] { h->Watch(); }));
  }
  return h;
}

void Registry::Send(std::uint64_t host_id) {
  AgentStatus status;
  std::string agent;
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(mu_);
    // Ts is updated in status_ even when the send later fails or no client is set.
    status_.Ts = host::Ts::Now(clock_).Unix();
    status = status_;
    status.Tasks.reserve(tasks_.size());
    for (const auto& [name, task] : tasks_) status.Tasks.push_back(task);
    agent = agent_;
    client = client_;
  }
  if (!client) {
    log::Warnln("checkin failed:", "check-ins are not set up (no API client)");
    return;
  }
  const ApiResult r = client->Agents.CheckIn(host_id, agent, status.Pid, status.Version, status.Started,
                                             status.Sha, status.Ts, std::move(status.Tasks));
  if (!r.ok()) {
    log::Warnln("checkin failed:", r.Err);
  } else if (!r.Response || r.Response->StatusCode != 200) {
    const int code = r.Response ? r.Response->StatusCode : 0;
    log::Warnln("checkin failed with http status", code, r.Response ? r.Response->Status : std::string());
  } else {
    log::Println("checkin OK");
  }
}

void Registry::SendLoop(std::string_view seed_text, std::uint64_t host_id, Chan<Clock::WallTime>& ticks) {
  Schedule schedule(seed_text, host_id);
  // Ends when Recv yields nothing, that is, when the queue is closed.
  while (std::optional<Clock::WallTime> tick = ticks.Recv()) {
    // Due is judged on the tick's time, but Done uses the clock after the send, which may take a
    // while.
    if (!schedule.Due(unixSecond(*tick))) continue;
    Send(host_id);
    const std::uint32_t next = schedule.Done(host::Ts::Now(clock_).Unix());
    QV_DEBUGLN("\tCheckin done! Go again at", host::Ts(next).Time());
  }
}

AgentStatus Registry::Status() const {
  std::lock_guard lock(mu_);
  AgentStatus status = status_;
  // Map order gives the task entries sorted by name.
  for (const auto& [name, task] : tasks_) status.Tasks.push_back(task);
  return status;
}

Registry& Default() {
  // Never destroyed: tasks may still report while the process ends.
  static Registry* const registry = new Registry();
  return *registry;
}

Error SendStartupEvent(Client& client, std::uint64_t host_id, std::string_view agent,
                       std::string_view version, const Clock& clock) {
  const ApiResult r = client.Events.Create(
      lifecycleEvent(clock, host_id, "Agent Startup", Sprintf("%s starting version %s", agent, version)));
  if (!r.ok()) {
    log::Warnln("could not send agent startup event to API:", r.Err);
    return r.Err;
  }
  log::Println("sent agent startup event to API");
  return {};
}

// Returns the request's error, which is nil on success.
Error SendShutdownEvent(Client& client, std::uint64_t host_id, std::string_view message, const Clock& clock) {
  log::Println("sending shutdown event");
  const ApiResult r =
      client.Events.Create(lifecycleEvent(clock, host_id, "Agent Shutdown", std::string(message)));
  if (!r.ok()) log::Warnln("could not send shutdown event:", r.Err);
  return r.Err;
}

}  // namespace qv::api::checkin
