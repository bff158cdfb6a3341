/*
 * Builds chained errors: each Error shares an immutable Rep that holds a message and a pointer to
 * its cause, and identity is the Rep pointer itself.
 */
#include "base/error.h"

namespace qv {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr}));
}

Error Error::Wrap(Error cause, std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), std::move(cause.rep_)}));
}

std::string Error::Message() const { return rep_ ? rep_->message : std::string("<nil>"); }

bool Error::Is(const Error& target) const {
  // Walks the cause chain comparing pointers. The final check covers two nil errors, which are
  // then equal.
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return rep_ == target.rep_;
}

const Error& EndOfInput() {
  // A function-local static gives every caller the same Rep, so Is() matches it.
  static const Error eof = Error::New("EOF");
  return eof;
}

}  // namespace qv
