/*
 * Every call returns the same query-event queue, created once on first use with
 * kQueryEventsCapacity slots.
 */
#include "agent/queues.h"

namespace qv::agent {

std::shared_ptr<es::QueryEventQueue> QueryEvents() {
  static const std::shared_ptr<es::QueryEventQueue> queue = MakeChan<std::shared_ptr<query::QueryEvent>>(
      kQueryEventsCapacity);
  return queue;
}

}  // namespace qv::agent
