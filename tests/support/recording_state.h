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

namespace qv::testing {

// Every state and message in the order given. Any thread may report; Exit records "Error" first when
// failing, then "Exited", as the registry stores them.
class RecordingState final : public State {
 public:
  // A bound for waits that must end, so a fault fails instead of hanging.
  static constexpr std::chrono::seconds kWait{30};

  void CondOk(bool ok) override;
  void Error(const std::string& msg) override;
  void Exit(bool failing) override;
  // The last state recorded; empty before the first.
  std::string Get() const override;
  std::string Name() const override;
  void Ok() override;
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(const std::string& msg) override;
  void Warn(const std::string& msg) override;

  // What the registry does on Start: names the handle and records "Started".
  void Register(const std::string& name);
  // Waits until `n` states were recorded; false after kWait.
  bool WaitFor(std::size_t n) const;
  std::vector<std::string> States() const;
  // The message of each state, empty where it has none.
  std::vector<std::string> Messages() const;
  bool Exited() const;

 private:
  void set(const char* state, const std::string& msg);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string name_;                   // guarded by mu_
  std::vector<std::string> states_;    // guarded by mu_
  std::vector<std::string> messages_;  // guarded by mu_
};

}  // namespace qv::testing
