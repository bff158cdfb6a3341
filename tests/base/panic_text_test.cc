#include "base/panic_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "base/panic.h"

namespace qv {
namespace {

// Kept out of line so that its code has an address range of its own for the check below.
[[gnu::noinline]] void raiseInHere(bool panic) {
  if (panic) ThrowPanic("raised");
  throw std::runtime_error("not a panic");
}

[[gnu::noinline]] void callsRaise(bool panic) {
  raiseInHere(panic);
  asm volatile("");  // the call above is not a tail call, so callsRaise stays on the stack
}

// Whether one of the panic's frames returns into `fn`'s first `span` bytes of code.
bool framesReturnInto(const Panic& p, void (*fn)(bool), std::uintptr_t span) {
  const auto start = reinterpret_cast<std::uintptr_t>(fn);
  for (void* frame : p.Frames()) {
    const auto at = reinterpret_cast<std::uintptr_t>(frame);
    if (at > start && at < start + span) return true;
  }
  return false;
}

// A guard catches a panic after C++ has unwound the stack that raised it: the stack it logs is the one
// the panic kept.
TEST(PanicStackText, APanicKeepsTheStackThatRaisedIt) {
  try {
    callsRaise(true);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_TRUE(framesReturnInto(p, &callsRaise, 64)) << "the raising caller is not on the kept stack";
    const std::string kept = PanicStackText(std::current_exception());
    EXPECT_FALSE(kept.empty());
    EXPECT_NE(kept, StackTraceText());
  }
  try {
    callsRaise(false);
  } catch (const std::exception&) {
    EXPECT_FALSE(PanicStackText(std::current_exception()).empty()) << "other exceptions: the catcher's stack";
  }
}

}  // namespace
}  // namespace qv
