#pragma once
// Whether this process was started by the supervisor agent, which marks its children in the
// environment and keeps one instance per host itself.

namespace qv::runtime {

// True when the environment variable "__QV_SUPERVISOR" is set and not empty. The first call logs the
// answer at DEBUG. Any thread.
bool IsSupervisorChild();

}  // namespace qv::runtime
