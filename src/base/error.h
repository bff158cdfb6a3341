#pragma once
// Error values returned beside results, and the one end-of-input error.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

// An error value: empty (no error, printed "<nil>") or a message with an optional cause.
// Copies share the same identity, so a sentinel compares equal to itself wherever it travels.
class Error {
 public:
  Error() = default;

  static Error New(std::string message);
  // A new error with its own text that still Is() its cause.
  static Error Wrap(Error cause, std::string message);

  explicit operator bool() const { return rep_ != nullptr; }
  bool IsNil() const { return rep_ == nullptr; }

  // The text; "<nil>" for no error.
  std::string Message() const;

  // True when this error or one of its causes is `target` (same identity).
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// The end of a stream, a capture or a sniffer that no longer runs. Its text is "EOF".
const Error& EndOfInput();

// A value together with an error, for operations that return both.
template <typename T>
struct Result {
  T value{};
  Error err;

  bool ok() const { return err.IsNil(); }
};

}  // namespace qv
