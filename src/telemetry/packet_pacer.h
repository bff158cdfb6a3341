#pragma once
// The packet sender's pacing: the samples of each second leave spread over the first 725 ms of that
// second instead of in one burst.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "base/clock.h"
#include "telemetry/binary_sender.h"
#include "telemetry/sample.h"
#include "telemetry/sender.h"

namespace qv::telemetry {

inline constexpr std::chrono::milliseconds kPacingPeriod{29};
inline constexpr std::chrono::milliseconds kPacingWindow{725};

// Holds the samples of the current second and hands them to a BinarySender at the pacing firings.
//
// - A sample stamped before the current second leaves at once, ahead of the pending ones.
// - A sample of the current second arriving before the 725-ms mark waits in the pending queue.
// - A sample arriving at or after the 725-ms mark flushes the pending queue and then leaves.
// - A firing in the first 29 ms of a second does nothing; one after the 725-ms mark flushes the queue.
// - Any other firing sends pending samples, oldest first: at least one, and more while the points
//   paced since the last flush stay below the smaller of a proportional target (the average points
//   per second times the share of the 29..725 ms window that has passed) and the points paced before
//   this firing plus (3 x average + 25) / 50. The average starts at 100 and, at each flush that
//   follows queued points, becomes (points queued since the last flush + 14 x average) / 15.
// Owned by the sender task; `sender` must outlive it.
class PacketPacer {
 public:
  PacketPacer(BinarySender& sender, const AgentPoint& agent);

  void OnSample(Sample&& s, Clock::WallTime now);
  void OnPace(Clock::WallTime now);
  // Sends every pending sample in order (at the end of the sender).
  void FlushAll();

  std::size_t Pending() const { return pending_.size(); }
  double AveragePoints() const { return average_; }

 private:
  struct Waiting {
    Sample sample;
    std::size_t points;
  };

  void sendFront();
  void flush();

  BinarySender& sender_;
  const AgentPoint& agent_;
  std::deque<Waiting> pending_;
  std::int64_t queuedPoints_ = 0;  // points queued since the last flush
  std::int64_t pacedPoints_ = 0;   // points sent by firings since the last flush
  double average_ = 100;
};

namespace aggregator {

// The packet sender task over a datagram client: pauses (SenderOptions::pacingStartDelay, else random
// below 29 ms), then paces the samples of `stats` with a 29-ms timer until the queue is closed, sends
// what is pending and logs its exiting statistics. The caller closes the client.
void sendGobsToAggregatorPacket(Client& client, SampleQueue& stats, const AgentPoint& agent,
                                const SenderOptions& options);

}  // namespace aggregator

}  // namespace qv::telemetry
