#include "base/task.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "base/panic.h"
#include "base/panic_text.h"

namespace qv {
namespace {

thread_local std::string current_task_name = "main";

}  // namespace

const std::string& CurrentTaskName() { return current_task_name; }

void SetThreadName(std::string_view name) {
  // The kernel keeps 15 bytes plus the terminator; longer names make the call fail.
  std::string shortened(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shortened.c_str());
}

void DieOfEscapedException(std::string_view where, std::exception_ptr e) {
  std::string text = "panic: " + PanicValue(e) + "\n\n[" + std::string(where) + "]\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  // As an unrecovered panic: no destructors, no atexit handlers; other tasks may be mid-work.
  std::_Exit(2);
}

std::shared_ptr<Signal> Go(std::string name, std::function<void()> fn) {
  auto done = MakeSignal();
  std::thread([name = std::move(name), fn = std::move(fn), done]() mutable {
    current_task_name = name;
    SetThreadName(name);
    try {
      fn();
    } catch (...) {
      DieOfEscapedException("task " + name, std::current_exception());
    }
    // Release what the task captured before anyone waiting on `done` proceeds to tear down.
    fn = nullptr;
    done->Close();
  }).detach();
  return done;
}

void WaitGroup::Add(int delta) {
  std::lock_guard lock(mu_);
  count_ += delta;
  if (count_ < 0) ThrowPanic("sync: negative WaitGroup counter");
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return count_ == 0; });
}

}  // namespace qv
