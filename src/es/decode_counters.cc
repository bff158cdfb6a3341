/*
 * Copies the shared decoding counters and turns two copies into the points of one statistics tick.
 * Snapshot reads each atomic on its own, so one copy is not a consistent cut across fields.
 * ProgramDecodeCounters hands every caller the same process-wide instance. DecodeSamplePoints
 * reports running totals from the newer copy; only the gap ratio uses the older one.
 */
#include "es/decode_counters.h"

namespace qv::es {

// exchangesLost is read before lostToGaps, so an AddLostToGap that lands between the two reads can
// leave lostToGaps above its share of exchangesLost in this copy.
DecodeCountsSnapshot DecodeCounters::Snapshot() const {
  DecodeCountsSnapshot s;
  s.exchangesDecoded = exchangesDecoded_.load(std::memory_order_relaxed);
  s.exchangesLost = exchangesLost_.load(std::memory_order_relaxed);
  s.unparseableMessages = unparseable_.load(std::memory_order_relaxed);
  s.bytesSkipped = bytesSkipped_.load(std::memory_order_relaxed);
  s.eventsDropped = eventsDropped_.load(std::memory_order_relaxed);
  s.exchangesLostToGaps = lostToGaps_.load(std::memory_order_relaxed);
  s.bytesUncaptured = bytesUncaptured_.load(std::memory_order_relaxed);
  s.cutOverBudget = cutOverBudget_.load(std::memory_order_relaxed);
  s.bulkItemsRejected = bulkRejected_.load(std::memory_order_relaxed);
  s.bulkItemsConflicted = bulkConflicted_.load(std::memory_order_relaxed);
  s.bulkItemsFailedOther = bulkOther_.load(std::memory_order_relaxed);
  return s;
}

// A function-local static is built once, even when several threads call this first, and lives
// until exit.
const std::shared_ptr<DecodeCounters>& ProgramDecodeCounters() {
  static const std::shared_ptr<DecodeCounters> counters = std::make_shared<DecodeCounters>();
  return counters;
}

std::array<DecodePoint, kDecodePoints> DecodeSamplePoints(const DecodeCountsSnapshot& now,
                                                          const DecodeCountsSnapshot& before) {
  // A counter below its earlier value means the counters started again: the interval is unknown.
  auto delta = [](std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : 0; };
  // Example: before has decoded 90 and lost 10, now has 180 and 20, so ended is 100; if gaps went
  // from 5 to 15, the ratio is 10 / 100 = 0.1.
  const std::uint64_t ended =
      delta(now.exchangesDecoded + now.exchangesLost, before.exchangesDecoded + before.exchangesLost);
  const std::uint64_t gaps = delta(now.exchangesLostToGaps, before.exchangesLostToGaps);
  // The min keeps the ratio at or below 1 when gap losses were read later than the totals.
  const double ratio =
      ended == 0 ? 0.0 : static_cast<double>(std::min(gaps, ended)) / static_cast<double>(ended);
  // Every point but the ratio carries the running total from `now`, not a change since `before`.
  auto d = [](std::uint64_t v) { return static_cast<double>(v); };
  return {{
      {".es_decode.exchanges_decoded.tput", 'd', d(now.exchangesDecoded)},
      {".es_decode.exchanges_lost.tput", 'd', d(now.exchangesLost)},
      {".es_decode.exchanges_lost_gap.tput", 'd', d(now.exchangesLostToGaps)},
      {".es_decode.bytes_uncaptured.tput", 'd', d(now.bytesUncaptured)},
      {".es_decode.gap_loss_ratio", 'g', ratio},
      {".es_decode.messages_unparseable.tput", 'd', d(now.unparseableMessages)},
      {".es_decode.bytes_skipped.tput", 'd', d(now.bytesSkipped)},
      {".es_decode.events_dropped.tput", 'd', d(now.eventsDropped)},
      {".es_decode.cut_over_budget.tput", 'd', d(now.cutOverBudget)},
      {".es_decode.bulk_items_rejected.tput", 'd', d(now.bulkItemsRejected)},
      {".es_decode.bulk_items_conflicted.tput", 'd', d(now.bulkItemsConflicted)},
      {".es_decode.bulk_items_failed_other.tput", 'd', d(now.bulkItemsFailedOther)},
  }};
}

}  // namespace qv::es
