#pragma once
// Coded fatal exits: the start-up failures that end the process with a status of their own (9 for
// missing capture privileges, and the API and network failures later) rather than the logger's 1.
//
// The line's body is "[FATAL] pid[N] text": the process id is always there, whatever the level; at
// level DISABLED nothing is written and the exit still happens. A safety task ends the process with
// the same status after 5 seconds in case writing the line blocks. Any thread.

#include <string_view>

#include "base/format.h"

namespace qv::agent {

[[noreturn]] void FatalExitln(int status, std::string_view text);

template <class... A>
[[noreturn]] void FatalExitf(int status, std::string_view format, const A&... args) {
  FatalExitln(status, qv::Sprintf(format, args...));
}

}  // namespace qv::agent
