/*
 * Reports whether the supervisor marker variable is set and not empty, logging the answer once.
 */
#include "runtime/supervisor.h"

#include <cstdlib>
#include <mutex>

#include "log/log.h"

namespace qv::runtime {

bool IsSupervisorChild() {
  static std::once_flag logged;
  const char* mark = std::getenv("__QV_SUPERVISOR");
  const bool child = mark != nullptr && *mark != '\0';
  std::call_once(logged, [child] { QV_DEBUGF("IsSupervisorChild %v", child); });
  return child;
}

}  // namespace qv::runtime
