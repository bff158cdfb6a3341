/*
 * Counts login events by kind and, on each tick, emits the three counts as throughput gauges
 * before zeroing them.
 */
#include "query/sample_login_failure_events.h"

#include <cstdint>
#include <optional>

namespace qv::query {

void SampleLoginFailureEvents(std::shared_ptr<TickChan> ticks, const SamplingContext& ctx,
                              std::shared_ptr<Signal> done) {
  std::uint64_t blocked = 0;
  std::uint64_t failed = 0;
  std::uint64_t other = 0;
  auto onTick = [&](TickTime tick) {
    telemetry::Sample sample = ctx.NewSample(tick);
    sample.Set("host.auth.blocked.tput", static_cast<double>(blocked), telemetry::kTypeGauge);
    sample.Set("host.auth.failure.tput", static_cast<double>(failed), telemetry::kTypeGauge);
    sample.Set("host.auth.other.tput", static_cast<double>(other), telemetry::kTypeGauge);
    // Zeroing after each sample makes every sample cover exactly one tick.
    blocked = failed = other = 0;
    ctx.Put(std::move(sample));
  };

  const std::shared_ptr<LoginEventQueue> events = LoginEvents();
  // With no login-event queue, the task still emits zero gauges on every tick until the ticks end.
  if (events == nullptr) {
    while (std::optional<TickTime> tick = ticks->Recv()) onTick(*tick);
    return;
  }
  const bool eventsClosed = ServeUntilClosed(
      *events, *ticks,
      [&](LoginEvent e) {
        switch (e) {
          case LoginEvent::kBlocked:
            ++blocked;
            break;
          case LoginEvent::kFailed:
            ++failed;
            break;
          default:
            ++other;
        }
      },
      onTick);
  // Only when the event queue closed is it cleared and `done` closed; if the ticks end first, both
  // are left as they are.
  if (!eventsClosed) return;
  ClearLoginEvents(events);
  if (done != nullptr) done->CloseOnce();
}

}  // namespace qv::query
