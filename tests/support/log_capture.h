#pragma once
// The process log captured while a test runs.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "log/sink.h"

namespace qv::testing {

// Takes the process log for its lifetime (at DEBUG level unless told otherwise), then gives back the
// previous output, level and date setting. Lines may be written from any thread and awaited.
class LogCapture {
 public:
  LogCapture();
  // At `level`, with or without the date and time in front of each line.
  LogCapture(log::LogLevel level, bool date_time);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // Every line, one after the other.
  std::string All() const;
  // The lines containing `text`.
  std::vector<std::string> Matching(std::string_view text) const;
  // Waits until `n` lines contain `text`; false after `limit`.
  bool WaitFor(std::string_view text, std::size_t n = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  struct Store {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;  // guarded by mu
  };
  class StoreSink;

  std::shared_ptr<Store> store_ = std::make_shared<Store>();
  std::unique_ptr<log::Sink> previous_;
  log::LogLevel level_;
  bool date_time_;
};

}  // namespace qv::testing
