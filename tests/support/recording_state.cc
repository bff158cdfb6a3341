/*
 * Records each reported state with its message under one mutex, at matching positions of two
 * vectors, and wakes waiters after each record.
 */
#include "support/recording_state.h"

#include <algorithm>

namespace qv::testing {

// A false condition records an Error with no message.
void RecordingState::CondOk(bool ok) { ok ? Ok() : Error(""); }

void RecordingState::Error(const std::string& msg) { set(kStateError, msg); }

void RecordingState::Exit(bool failing) {
  // A failing exit adds two records, so a waiter counting states must expect both.
  if (failing) set(kStateError, "");
  set(kStateExited, "");
}

std::string RecordingState::Get() const {
  std::lock_guard lock(mu_);
  return states_.empty() ? "" : states_.back();
}

std::string RecordingState::Name() const {
  std::lock_guard lock(mu_);
  return name_;
}

void RecordingState::Ok() { set(kStateOK, ""); }

void RecordingState::Unfinished(const std::string& msg) { set(kStateUnfinished, msg); }

void RecordingState::Warn(const std::string& msg) { set(kStateWarn, msg); }

void RecordingState::Register(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    name_ = name;
  }
  set(kStateStarted, "");
}

bool RecordingState::WaitFor(std::size_t n) const {
  std::unique_lock lock(mu_);
  // Counts every record, both of a failing Exit included.
  return cv_.wait_for(lock, kWait, [&] { return states_.size() >= n; });
}

std::vector<std::string> RecordingState::States() const {
  std::lock_guard lock(mu_);
  return states_;
}

std::vector<std::string> RecordingState::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

bool RecordingState::Exited() const {
  std::lock_guard lock(mu_);
  // True once "Exited" appears anywhere, not only as the last state.
  return std::find(states_.begin(), states_.end(), kStateExited) != states_.end();
}

// Both vectors grow together, so Messages()[i] belongs to States()[i].
void RecordingState::set(const char* state, const std::string& msg) {
  {
    std::lock_guard lock(mu_);
    states_.push_back(state);
    messages_.push_back(msg);
  }
  cv_.notify_all();
}

}  // namespace qv::testing
