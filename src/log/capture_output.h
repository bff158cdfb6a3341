#pragma once
// Capturing the log in memory, for tests of code that logs.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace qv::log {

// Keeps every line in memory. Thread-safe.
class MemorySink final : public Sink {
 public:
  Error Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
    return {};
  }

  // The lines so far, each with its final line break.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  // All lines joined.
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string text;
    for (const auto& l : lines_) text += l;
    return text;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// For the life of the object the log goes to a MemorySink; the level, date-and-time setting, clock and
// previous output are restored at the end. Not for concurrent use by several tests at once (the log is
// process-wide).
class CaptureOutput {
 public:
  // `date_time` false drops the date and time fields so that lines can be compared as they stand.
  explicit CaptureOutput(bool date_time = false)
      : level_(static_cast<int>(Level())), source_(SourceLocation()), date_time_(DateTime()) {
    auto sink = std::make_unique<MemorySink>();
    sink_ = sink.get();
    previous_ = SetOutput(std::move(sink));
    SetDateTime(date_time);
  }
  ~CaptureOutput() {
    SetOutput(std::move(previous_));
    SetDateTime(date_time_);
    SetLevel(source_ ? 7 : level_);
  }
  CaptureOutput(const CaptureOutput&) = delete;
  CaptureOutput& operator=(const CaptureOutput&) = delete;

  MemorySink& Sink() { return *sink_; }
  std::vector<std::string> Lines() const { return sink_->Lines(); }
  std::string Text() const { return sink_->Text(); }

 private:
  int level_;
  bool source_;
  bool date_time_;
  MemorySink* sink_;                    // owned by the logger while captured
  std::unique_ptr<log::Sink> previous_;
};

}  // namespace qv::log
