#pragma once
// Captures the process log for the life of the object, at DEBUG level.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "log/sink.h"

namespace qv::query::testing {

class LogCapture {
 public:
  LogCapture() : saved_level_(qv::log::Level()) {
    qv::log::SetLevel(qv::log::LogLevel::kDebug);
    saved_sink_ = qv::log::SetOutput(std::make_unique<LinesSink>(lines_));
  }
  ~LogCapture() {
    qv::log::SetOutput(std::move(saved_sink_));
    qv::log::SetLevel(saved_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(lines_->mu);
    return lines_->lines;
  }

 private:
  struct LineStore {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  class LinesSink final : public qv::log::Sink {
   public:
    explicit LinesSink(std::shared_ptr<LineStore> lines) : lines_(std::move(lines)) {}
    qv::Error Write(std::string_view line) override {
      std::lock_guard lock(lines_->mu);
      lines_->lines.emplace_back(line);
      return {};
    }

   private:
    std::shared_ptr<LineStore> lines_;
  };

  std::shared_ptr<LineStore> lines_ = std::make_shared<LineStore>();
  qv::log::LogLevel saved_level_;
  std::unique_ptr<qv::log::Sink> saved_sink_;
};

}  // namespace qv::query::testing
