#pragma once
// multicloseChanType: a signal that several parties may try to close; only the first close counts.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/signal.h"

namespace qv::link {

// The exit watcher, the loops and the function runners of the link may all close the same signal;
// the atomic count makes the first close win and the others do nothing. Any task.
class multicloseChanType {
 public:
  explicit multicloseChanType(std::string name) : Name(std::move(name)) {}

  void close() {
    if (exiting_.fetch_add(1) == 0) Ch->Close();
  }
  bool isClosed() const { return exiting_.load() != 0; }

  const std::shared_ptr<Signal> Ch = MakeSignal();  // only ever closed
  const std::string Name;                           // for diagnostics

 private:
  std::atomic<std::uint32_t> exiting_{0};
};

}  // namespace qv::link
