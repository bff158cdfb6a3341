#include "agent/main_guard.h"

#include <exception>

#include "agent/fatal_exit.h"
#include "base/panic_text.h"

namespace qv::agent {

void CatchPanic(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    // The stack is that of the main task at the recovery point: C++ has unwound by now.
    FatalExitln(kMainPanicStatus,
                "PANIC: " + PanicValue(std::current_exception()) + " " + StackTraceText() + "\n");
  }
}

}  // namespace qv::agent
