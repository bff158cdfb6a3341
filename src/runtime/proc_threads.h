#pragma once
// The threads of this process as the kernel lists them (/proc/self/task).

#include <sys/types.h>

#include <string>
#include <vector>

namespace qv::runtime::prof {

// The thread ids of the process now.
std::vector<pid_t> ThreadIds();

// The name of a thread of this process (what SetThreadName set); empty when the thread has ended.
std::string ThreadName(pid_t tid);

}  // namespace qv::runtime::prof
