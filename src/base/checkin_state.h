#pragma once
// State: the check-in handle of one long-running component. Components only report through it; the
// check-in registry that implements it keeps the states and sends them to the service.

#include <exception>
#include <functional>
#include <string>

namespace qv {

// State names stored by the handles.
inline constexpr const char* kStateStarted = "Started";
inline constexpr const char* kStateOK = "OK";
inline constexpr const char* kStateWarn = "Warn";
inline constexpr const char* kStateError = "Error";
inline constexpr const char* kStateUnfinished = "Unfinished";
inline constexpr const char* kStateTimeout = "Timeout";
inline constexpr const char* kStateExited = "Exited";
inline constexpr const char* kStateExitedOK = "ExitedOK";
inline constexpr const char* kStateExitedWarn = "ExitedWarn";

// The handle of one component. Every operation may be called from any thread. A change after Exit is
// a programming error and throws qv::Panic("checkin <state> for exited <name>").
class State {
 public:
  virtual ~State() = default;
  virtual void CondOk(bool ok) = 0;                // "OK" when true, else "Error" with an empty message
  virtual void Error(const std::string& msg) = 0;  // "Error"
  // "Exited", mapped by the stored state; failing stores "Error" first (a failure is leaving the task).
  virtual void Exit(bool failing) = 0;
  virtual std::string Get() const = 0;  // the current state name in the task table
  virtual std::string Name() const = 0;
  virtual void Ok() = 0;  // "OK" with an empty message
  // Replaces the callback that receives the resulting state name after every change; it runs under
  // the handle's lock and must not change the same handle.
  virtual void Subscribe(std::function<void(const std::string&)> cb) = 0;
  virtual void Unfinished(const std::string& msg) = 0;
  virtual void Warn(const std::string& msg) = 0;
};

// Calls Exit on every way out of a task's scope, failing when an exception is leaving it.
class StateExit {
 public:
  explicit StateExit(State& state) : state_(state), entered_(std::uncaught_exceptions()) {}
  StateExit(const StateExit&) = delete;
  StateExit& operator=(const StateExit&) = delete;
  ~StateExit() {
    try {
      state_.Exit(std::uncaught_exceptions() > entered_);
    } catch (...) {
      // An exited handle refuses a second exit; the task is leaving either way.
    }
  }

 private:
  State& state_;
  int entered_;
};

}  // namespace qv
