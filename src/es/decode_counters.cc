#include "es/decode_counters.h"

namespace qv::es {

DecodeCountsSnapshot DecodeCounters::Snapshot() const {
  DecodeCountsSnapshot s;
  s.exchangesDecoded = exchangesDecoded_.load(std::memory_order_relaxed);
  s.exchangesLost = exchangesLost_.load(std::memory_order_relaxed);
  s.unparseableMessages = unparseable_.load(std::memory_order_relaxed);
  s.bytesSkipped = bytesSkipped_.load(std::memory_order_relaxed);
  s.eventsDropped = eventsDropped_.load(std::memory_order_relaxed);
  return s;
}

const std::shared_ptr<DecodeCounters>& ProgramDecodeCounters() {
  static const std::shared_ptr<DecodeCounters> counters = std::make_shared<DecodeCounters>();
  return counters;
}

}  // namespace qv::es
