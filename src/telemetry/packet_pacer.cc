/*
 * Paces a datagram sender so the current second's samples are spread out rather than sent in one
 * burst. Late samples go out at once, and current-second samples arriving inside the pacing window
 * are queued. Pace ticks drain the queue toward a growing share of a smoothed per-second point
 * count, and it is flushed whole once the window is over. sendGobsToAggregatorPacket drives the
 * pacer from a Select over samples, pace ticks and statistics ticks.
 */
#include "telemetry/packet_pacer.h"

#include <algorithm>
#include <random>

#include "base/select.h"
#include "telemetry/binary_protocol.h"

namespace qv::telemetry {

namespace {

using std::chrono::nanoseconds;

nanoseconds intoSecond(Clock::WallTime now) {
  return std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()) % std::chrono::seconds(1);
}

std::uint32_t unixSecond(Clock::WallTime now) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

}  // namespace

PacketPacer::PacketPacer(BinarySender& sender, const AgentPoint& agent) : sender_(sender), agent_(agent) {}

void PacketPacer::OnSample(Sample&& s, Clock::WallTime now) {
  if (s.Points.empty()) return;
  // A sample stamped in an earlier second is already late, so it is not held back.
  if (s.Timestamp.Unix() < unixSecond(now)) {
    sender_.Send(s);
    return;
  }
  if (intoSecond(now) < kPacingWindow) {
    const std::size_t points = agent_.ObservationsOf(s);
    queuedPoints_ += static_cast<std::int64_t>(points);
    pending_.push_back(Waiting{std::move(s), points});
    return;
  }
  // Past the window, the waiting samples are sent first, so arrival order is kept.
  flush();
  sender_.Send(s);
}

void PacketPacer::OnPace(Clock::WallTime now) {
  const nanoseconds into = intoSecond(now);
  if (into <= kPacingPeriod) return;
  if (into > kPacingWindow) {
    flush();
    return;
  }
  if (pending_.empty()) return;
  // share rises linearly from 0 at kPacingPeriod to 1 at kPacingWindow, and target is that share
  // of the average points per second.
  const double share = std::chrono::duration<double>(into - kPacingPeriod) / (kPacingWindow - kPacingPeriod);
  const double target = average_ * share;
  // step is about 6% of the average, rounded: an average of 100 gives (300 + 25) / 50 = 6, capping
  // how far one tick runs ahead of what was already paced.
  const auto step = (static_cast<std::int64_t>(3 * average_) + 25) / 50;
  const double limit = std::min(target, static_cast<double>(pacedPoints_ + step));
  // A do-while, so each tick inside the window sends at least one waiting sample, even when the
  // target is already met.
  do {
    sendFront();
  } while (!pending_.empty() && static_cast<double>(pacedPoints_) < limit);
}

void PacketPacer::FlushAll() { flush(); }

void PacketPacer::sendFront() {
  Waiting w = std::move(pending_.front());
  pending_.pop_front();
  pacedPoints_ += static_cast<std::int64_t>(w.points);
  sender_.Send(w.sample);
}

void PacketPacer::flush() {
  while (!pending_.empty()) {
    sender_.Send(pending_.front().sample);
    pending_.pop_front();
  }
  // An exponential average over seconds that queued anything: new = (queued + 14 * old) / 15, so
  // from 0 a steady 150 gives 10 after the first flush. Empty seconds leave it unchanged.
  if (queuedPoints_ != 0) average_ = (static_cast<double>(queuedPoints_) + 14 * average_) / 15;
  queuedPoints_ = 0;
  pacedPoints_ = 0;
}

namespace aggregator {

void sendGobsToAggregatorPacket(Client& client, SampleQueue& stats, const AgentPoint& agent,
                                const SenderOptions& options) {
  Clock& clock = *options.clock;
  SenderStats counters;
  counters.checkin = options.checkin;
  counters.fallbackNote = options.fallbackNote;
  BinarySender sender(client, kPacketBufferSize, agent, counters);
  PacketPacer pacer(sender, agent);
  const std::string addr = client.Addr();

  nanoseconds delay;
  // The start offset into the pacing period is fixed by the options, or else drawn at random below
  // one period from a generator seeded with the clock's current time.
  if (options.pacingStartDelay) {
    delay = *options.pacingStartDelay;
  } else {
    std::mt19937_64 rng(static_cast<std::uint64_t>(clock.Now().time_since_epoch().count()));
    delay = nanoseconds(
        std::uniform_int_distribution<std::int64_t>(0, nanoseconds(kPacingPeriod).count() - 1)(rng));
  }
  clock.Sleep(delay);
  std::unique_ptr<Timer> pace = clock.NewTicker(kPacingPeriod);
  std::unique_ptr<Timer> statsTimer = clock.NewTicker(kStatsInterval);

  for (bool open = true; open;) {
    Select()
        .Recv(stats,
              [&](std::optional<Sample> s) {
                if (!s) {
                  open = false;
                } else {
                  pacer.OnSample(std::move(*s), clock.Now());
                }
              })
        .Recv(pace->C(), [&](auto) { pacer.OnPace(clock.Now()); })
        .Recv(statsTimer->C(), [&](auto) { counters.LogAndClear("sendGobsToAggregatorPacket", addr, false); })
        .Run();
  }
  // Samples still waiting when the queue closes are sent before the final statistics line.
  pacer.FlushAll();
  counters.LogAndClear("sendGobsToAggregatorPacket", addr, true);
}

}  // namespace aggregator

}  // namespace qv::telemetry
