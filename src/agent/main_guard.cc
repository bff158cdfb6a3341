/*
 * Runs the main task's body; any exception that escapes it, of any type, becomes one FATAL PANIC
 * line and ends the process with kMainPanicStatus.
 */
#include "agent/main_guard.h"

#include <exception>

#include "agent/fatal_exit.h"
#include "base/panic_text.h"

namespace qv::agent {

void CatchPanic(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    const std::exception_ptr panic = std::current_exception();
    FatalExitln(kMainPanicStatus, "PANIC: " + PanicValue(panic) + " " + PanicStackText(panic) + "\n");
  }
}

}  // namespace qv::agent
