#pragma once
// The output the line writer sends whole log lines to.

#include <string_view>

#include "base/error.h"

namespace qv::log {

// One destination of log lines: standard error, the rotating log file, the system log, or a test buffer.
// The line writer calls Write with one complete line (ending in a line break) at a time and never
// concurrently; an implementation that can also be used on its own says so in its header.
class Sink {
 public:
  virtual ~Sink() = default;

  // Writes one line as one unit. An error means the line was lost; the next line is tried again.
  virtual Error Write(std::string_view line) = 0;
};

// Writes each line with write(2) on file descriptor 2, whatever that descriptor refers to at the time
// (after the log file captured standard error, that is the log file).
class StderrSink final : public Sink {
 public:
  Error Write(std::string_view line) override;
};

}  // namespace qv::log
