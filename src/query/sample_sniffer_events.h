#pragma once
// SampleSnifferEvents: turns the connection sniffers' opening and closing codes into per-second
// connection totals.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "query/sampling_task.h"
#include "telemetry/sample.h"

namespace qv::query {

inline constexpr const char* kSampleSnifferEventsName = "SampleSnifferEvents";

// Running totals of the connection event codes 1 to 9 (open.syn, open.nosyn, open.hint, close.fin,
// close.rst, close.lru, close.hint, close.decoder, encrypted); other codes change nothing.
class SnifferEventCounts {
 public:
  // Point names start with `agentPrefix` + ".connections".
  explicit SnifferEventCounts(std::string_view agentPrefix);

  void Count(std::uint8_t code);

  // The nine totals as ".open.syn.tput" ... ".encrypted.tput" (type 'd') and ".tracked.count" (type
  // 'g'): the three open totals minus the five close totals (encrypted counts in neither), and 0 while
  // the closes outnumber the opens (a restarted task has missed the opens of older connections).
  void AddTo(telemetry::Sample& sample) const;

 private:
  static constexpr std::size_t kCodes = 9;
  std::array<std::string, kCodes> names_;
  std::string trackedName_;
  std::array<std::uint64_t, kCodes> counts_{};
};

// Counts each code received from `lruChannel` and, on each tick, puts one sample of the totals on the
// stats queue (not in a dry run). Returns when either queue is closed. `Code` is the sniffers' one-byte
// connection event type. One task; owns all its state.
template <class Code>
void SampleSnifferEvents(std::shared_ptr<Chan<Code>> lruChannel, std::shared_ptr<TickChan> ticks,
                         const SamplingContext& ctx) {
  static_assert(sizeof(Code) == 1, "connection event codes are one byte");
  SnifferEventCounts counts(ctx.AgentPrefix());
  ServeUntilClosed(
      *lruChannel, *ticks, [&](Code code) { counts.Count(static_cast<std::uint8_t>(code)); },
      [&](TickTime tick) {
        telemetry::Sample sample = ctx.NewSample(tick);
        counts.AddTo(sample);
        ctx.Put(std::move(sample));
      });
}

}  // namespace qv::query
