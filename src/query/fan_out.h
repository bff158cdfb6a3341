#pragma once
// The fan-out: copies every query event from the query-event queue onto one queue per consumer.

#include <cstddef>
#include <memory>
#include <vector>

#include "base/chan.h"
#include "query/query_event.h"

namespace qv::query {

// A queue of query events: the handlers' queue (`queryEvents`) and each fan-out output. Events are
// read-only once queued, so several consumers may hold the same one.
using QueryEventChan = Chan<std::shared_ptr<QueryEvent>>;

// Creates `blocking` + `nonBlocking` outputs of `capacity` events each, starts the fan-out task and
// returns the outputs in order. The task receives from `input` until it is closed and hands each
// event to every output in order: the first `blocking` outputs get a send that waits for room; each
// further output gets a send that does not wait, and a full output misses the event (logged at
// debug level, "Fanout did not write to channel!"). When `input` is closed and drained the task closes
// every output and ends. Only the task closes the outputs; consumers only receive.
//
// The agent: outputs 0 (per-digest metrics) and 1 (sampling), both blocking with block-fanout, else
// one blocking and one dropping, each of the capacity of the query-event queue.
std::vector<std::shared_ptr<QueryEventChan>> FanOut(std::shared_ptr<QueryEventChan> input,
                                                    std::size_t capacity, int blocking, int nonBlocking);

}  // namespace qv::query
