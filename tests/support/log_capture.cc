/*
 * Swaps the process log's sink, level and date setting for a capturing sink while a LogCapture
 * lives, collecting lines in a store shared with that sink so readers and waiters see them under
 * one mutex.
 */
#include "support/log_capture.h"

namespace qv::testing {

class LogCapture::StoreSink final : public log::Sink {
 public:
  explicit StoreSink(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  Error Write(std::string_view line) override {
    {
      std::lock_guard lock(store_->mu);
      store_->lines.emplace_back(line);
    }
    // Notifying after unlocking lets a woken waiter take the mutex at once.
    store_->cv.notify_all();
    return {};
  }

 private:
  std::shared_ptr<Store> store_;
};

// Passing the current DateTime setting leaves the date prefix as it is and only changes the level.
LogCapture::LogCapture() : LogCapture(log::LogLevel::kDebug, log::DateTime()) {}

LogCapture::LogCapture(log::LogLevel level, bool date_time)
    : level_(log::Level()), date_time_(log::DateTime()) {
  log::SetLevel(level);
  log::SetDateTime(date_time);
  previous_ = log::SetOutput(std::make_unique<StoreSink>(store_));
}

LogCapture::~LogCapture() {
  log::SetOutput(std::move(previous_));
  log::SetDateTime(date_time_);
  log::SetLevel(level_);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(store_->mu);
  return store_->lines;
}

std::string LogCapture::All() const {
  std::string all;
  for (const std::string& l : Lines()) all += l;
  return all;
}

std::vector<std::string> LogCapture::Matching(std::string_view text) const {
  std::vector<std::string> out;
  // Lines returns a copy, so its strings can be moved out.
  for (std::string& l : Lines()) {
    if (l.find(text) != std::string::npos) out.push_back(std::move(l));
  }
  return out;
}

bool LogCapture::WaitFor(std::string_view text, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(store_->mu);
  // The predicate is checked before the first wait, so lines already present count and an n of 0
  // returns true at once.
  return store_->cv.wait_for(lock, limit, [&] {
    std::size_t found = 0;
    for (const std::string& l : store_->lines) found += l.find(text) != std::string::npos ? 1 : 0;
    return found >= n;
  });
}

}  // namespace qv::testing
