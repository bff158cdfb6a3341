#pragma once
// Test support: the log lines written while a test runs, with a bounded wait for one to appear.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "log/sink.h"

namespace qv::tcp::testing {

// Log lines as they are written, with a bounded wait for one to appear.
class WaitingLog {
 public:
  WaitingLog() : level_(log::Level()) {
    previous_ = log::SetOutput(std::make_unique<Sink>(state_));
    log::SetLevel(log::LogLevel::kDebug);
  }
  ~WaitingLog() {
    log::SetOutput(std::move(previous_));
    log::SetLevel(level_);
  }
  // Whether a line containing `text` was written within `limit`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, limit, [&] {
      for (const std::string& l : state_->lines) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::string All() const {
    std::lock_guard lock(state_->mu);
    std::string out;
    for (const std::string& l : state_->lines) out += l;
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  class Sink final : public log::Sink {
   public:
    explicit Sink(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Error Write(std::string_view line) override {
      {
        std::lock_guard lock(s_->mu);
        s_->lines.emplace_back(line);
      }
      s_->cv.notify_all();
      return {};
    }

   private:
    std::shared_ptr<State> s_;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::unique_ptr<log::Sink> previous_;
  log::LogLevel level_;
};

}  // namespace qv::tcp::testing
