#pragma once
// The program-wide queues that exist before the run sequence starts, and the one the run sequence
// publishes for the connection handlers.

#include <memory>

#include "base/chan.h"
#include "es/es_connection_state.h"

namespace qv::agent {

inline constexpr std::size_t kQueryEventsCapacity = 1024;

// Query events from the connection handlers to the fan-out; created with the program, closed once by
// the shutdown of the run sequence after the foreground sniffer has returned.
std::shared_ptr<es::QueryEventQueue> QueryEvents();

}  // namespace qv::agent
