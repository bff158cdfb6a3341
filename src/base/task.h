#pragma once
// Tasks: named long-running threads, and WaitGroup to wait for a set of them.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/signal.h"

namespace qv {

// Starts `fn` on a new detached thread named `name` (the OS thread name is its first 15 bytes).
// Returns a signal that is closed when `fn` has returned or thrown; wait on it (or a WaitGroup) before
// tearing down what the task uses. Never close it yourself.
//
// A plain task has no guard: an exception escaping `fn` is a crash, as an unrecovered panic is. The
// process writes "panic: <what()>" and the task's name to stderr and ends at once with status 2,
// without running destructors. Tasks that must survive their panics are started under the restarting
// guard instead.
std::shared_ptr<Signal> Go(std::string name, std::function<void()> fn);

// The name given to Go for the calling thread; "main" for threads Go did not start.
const std::string& CurrentTaskName();

// Sets the OS name of the calling thread (first 15 bytes; what ps and debuggers show).
void SetThreadName(std::string_view name);

// Writes the panic report of an exception that escaped `where` and ends the process with status 2.
// For places that run foreign code with no one above to catch: tasks, the real clock's callbacks.
[[noreturn]] void DieOfEscapedException(std::string_view where, std::exception_ptr e);

// Counts outstanding work; Wait blocks until the count is back at zero. Add before starting the work,
// Done when it ends. A count below zero is a bug: qv::Panic("sync: negative WaitGroup counter").
// Any thread may call any operation; mu_ guards count_.
class WaitGroup {
 public:
  void Add(int delta);
  void Done() { Add(-1); }
  void Wait() const;
  // As Wait, at most `timeout` (real time); true when the count reached zero.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  long count_ = 0;
};

}  // namespace qv
