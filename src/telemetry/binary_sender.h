#pragma once
// The binary protocol senders: samples encoded into packets and written through a client.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/signal.h"
#include "telemetry/client.h"
#include "telemetry/sample.h"
#include "telemetry/sender.h"

namespace qv::telemetry {

// Encodes samples into packets of at most `bufferSize` bytes (kPacketBufferSize for datagrams,
// kStreamBufferSize for a stream) and writes each packet through the client. Each packet counts one
// write, its observations as metrics and its bytes as bytes. A failed write or a short one resets the
// client, counts a write error and becomes the last error; the rest of the sample is still sent, over
// a new connection if need be. Points whose names are too long for the format are left out and
// counted (SenderStats::longNames). One buffer is reused for every packet.
// Owned by the sender task; the client, agent point and stats must outlive it.
class BinarySender {
 public:
  BinarySender(Client& client, std::size_t bufferSize, const AgentPoint& agent, SenderStats& stats);

  // Sends the sample with the agent point added; a sample without points sends nothing.
  void Send(const Sample& s);

 private:
  Client& client_;
  const AgentPoint& agent_;
  SenderStats& stats_;
  ObservationBuffer obs_;
  std::vector<std::uint8_t> buf_;
};

namespace aggregator {

// The binary-protocol sender task: sends every sample of `stats` to `address` (network "auto") until
// the queue is closed and drained; then closes the client and closes `done` (when given). A datagram
// client gets the packet sender (508-byte packets, each second's samples paced over its first 725 ms;
// statistics lines "sendGobsToAggregatorPacket(<addr>): ..."), a stream client the stream sender
// (7735-byte packets, sent as they come; "sendGobsToAggregatorStream(<addr>): ..."). Statistics are
// logged every 10 minutes and once more with " (exiting)" at the end.
// A client that cannot be created ends the process: fatal "unable to create client for <addr> : <err>".
void SendGobsToAggregator(const std::shared_ptr<SampleQueue>& stats, const std::shared_ptr<Signal>& done,
                          const std::string& address, const std::string& agentName,
                          const SenderOptions& options = {});

}  // namespace aggregator

}  // namespace qv::telemetry
