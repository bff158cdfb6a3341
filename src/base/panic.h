#pragma once
// Panics: the places where the agent gives up on a task are C++ exceptions that the task guard catches.

#include <execinfo.h>

#include <array>
#include <span>
#include <stdexcept>
#include <string>

namespace qv {

// Thrown where a task must not go on; its what() is the panic value's text. It keeps the call stack
// of the place that raised it, since by the time a guard catches it C++ has unwound that stack.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& value) : std::runtime_error(value) {
    depth_ = ::backtrace(frames_.data(), static_cast<int>(frames_.size()));
  }

  // The return addresses of the raising stack, innermost first (the constructor's own frame first).
  std::span<void* const> Frames() const { return {frames_.data(), static_cast<std::size_t>(depth_)}; }

 private:
  std::array<void*, 64> frames_{};
  int depth_ = 0;
};

[[noreturn]] inline void ThrowPanic(const std::string& value) { throw Panic(value); }

}  // namespace qv
