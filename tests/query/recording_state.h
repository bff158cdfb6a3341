#pragma once
// A check-in handle for tests: records every state it is given; the test can wait for them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/checkin_state.h"

namespace qv::query::testing {

class RecordingState final : public State {
 public:
  // A bound for waits that must end, so a fault fails instead of hanging.
  static constexpr std::chrono::seconds kWait{30};

  void CondOk(bool ok) override { ok ? Ok() : Error(""); }
  void Error(const std::string& msg) override { set(kStateError, msg); }
  void Exit(bool failing) override {
    if (failing) set(kStateError, "");
    set(kStateExited, "");
  }
  std::string Get() const override {
    std::lock_guard lock(mu_);
    return states_.empty() ? "" : states_.back();
  }
  std::string Name() const override {
    std::lock_guard lock(mu_);
    return name_;
  }
  void Ok() override { set(kStateOK, ""); }
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(const std::string& msg) override { set(kStateUnfinished, msg); }
  void Warn(const std::string& msg) override { set(kStateWarn, msg); }

  // What the registry does on Start.
  void Register(const std::string& name) {
    {
      std::lock_guard lock(mu_);
      name_ = name;
    }
    set(kStateStarted, "");
  }
  // Waits until `n` states were stored; false after kWait.
  bool WaitFor(std::size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return states_.size() >= n; });
  }
  std::vector<std::string> States() const {
    std::lock_guard lock(mu_);
    return states_;
  }
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  void set(const char* state, const std::string& msg) {
    std::lock_guard lock(mu_);
    states_.push_back(state);
    messages_.push_back(msg);
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string name_;
  std::vector<std::string> states_;
  std::vector<std::string> messages_;
};

}  // namespace qv::query::testing
