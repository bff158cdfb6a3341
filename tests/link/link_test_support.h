#pragma once
// Helpers for the link's tests: a check-in registry that records every state, and bounded waits.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/checkin_state.h"
#include "base/select.h"
#include "link/connect_agents.h"

namespace qv::link::testing {

// Every state change of every component, in order.
class RecordingCheckins {
 public:
  StartCheckin Starter() {
    return [this](const std::string& name) {
      record(name, kStateStarted);
      return std::make_shared<Handle>(*this, name);
    };
  }

  std::vector<std::string> History(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [n, state] : log_) {
      if (n == name) out.push_back(state);
    }
    return out;
  }

  // Waits until `name` has reported `state` at least `times` times; false after `timeout`.
  bool WaitFor(const std::string& name, const std::string& state, int times = 1,
               std::chrono::seconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      int seen = 0;
      for (const auto& [n, s] : log_) seen += n == name && s == state ? 1 : 0;
      return seen >= times;
    });
  }

 private:
  class Handle final : public State {
   public:
    Handle(RecordingCheckins& owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    void CondOk(bool ok) override { owner_.record(name_, ok ? kStateOK : kStateError); }
    void Error(const std::string&) override { owner_.record(name_, kStateError); }
    void Exit(bool) override { owner_.record(name_, kStateExited); }
    std::string Get() const override { return {}; }
    std::string Name() const override { return name_; }
    void Ok() override { owner_.record(name_, kStateOK); }
    void Subscribe(std::function<void(const std::string&)>) override {}
    void Unfinished(const std::string&) override { owner_.record(name_, kStateUnfinished); }
    void Warn(const std::string&) override { owner_.record(name_, kStateWarn); }

   private:
    RecordingCheckins& owner_;
    std::string name_;
  };

  void record(const std::string& name, const std::string& state) {
    {
      std::lock_guard lock(mu_);
      log_.emplace_back(name, state);
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> log_;  // guarded by mu_
};

// A value from `ch` within `timeout`; nothing when none came (or the queue closed).
template <class T>
std::optional<T> RecvWithin(Chan<T>& ch, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::optional<T> got;
  Select().Recv(ch, [&](std::optional<T> v) { got = std::move(v); }).Timeout(timeout).Run();
  return got;
}

}  // namespace qv::link::testing
