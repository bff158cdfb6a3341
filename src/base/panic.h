#pragma once
// Panics: the places where the agent gives up on a task are C++ exceptions that the task guard catches.

#include <stdexcept>
#include <string>

namespace qv {

// Thrown where a task must not go on; its what() is the panic value's text.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& value) : std::runtime_error(value) {}
};

[[noreturn]] inline void ThrowPanic(const std::string& value) { throw Panic(value); }

}  // namespace qv
