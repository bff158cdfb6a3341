#pragma once
// The guard of the main task: a panic (any exception) that reaches the top of the entry is logged as
// a FATAL line "PANIC: <value> <stack>" and the process ends with status 125. Main task only.

#include <functional>

namespace qv::agent {

inline constexpr int kMainPanicStatus = 125;

// Runs `body`; returns normally only when `body` does.
void CatchPanic(const std::function<void()>& body);

}  // namespace qv::agent
