#pragma once
// The plain text protocol: each observation one line "[host ]name value type", gathered into UDP
// datagrams of a little over 507 bytes at most.

#include <memory>
#include <string>

#include "base/error.h"
#include "base/signal.h"
#include "telemetry/client.h"
#include "telemetry/sample.h"
#include "telemetry/sender.h"

namespace qv::telemetry {

// Writes samples as text lines through a datagram client. A line is the host in decimal and a space
// (left out for host 0), the name, a space, the value, a space and the type letter. Values of types
// 'c', 'd' and 'g' are written in plain decimal notation with the fewest digits that read back
// exactly; a 't' value (nanoseconds) is written divided by 1000 and followed by "us". Lines are joined
// by line feeds; once a datagram holds more than 507 bytes it leaves at once without a final line
// feed, and the last datagram of a sample ends with one. A line is never split.
// Owned by the sender task; the client and stats must outlive it.
class PlainSender {
 public:
  static constexpr std::size_t kFlushAbove = 507;
  static constexpr std::size_t kInitialBuffer = 1016;

  PlainSender(Client& client, const AgentPoint& agent, SenderStats& stats);

  // Sends the sample (with the agent point); a sample without points sends nothing. A point of any
  // type other than c, d, g and t is a programming error: qv::Panic.
  void Send(const Sample& s);

 private:
  void appendLine(const Observation& o);
  void write();

  Client& client_;
  const AgentPoint& agent_;
  SenderStats& stats_;
  ObservationBuffer obs_;
  std::string datagram_;
};

namespace aggregator {

// The plain-protocol sender task: sends every sample of `stats` to `address` (network "auto") until
// the queue is closed and drained, logging its statistics every 10 minutes as
// "SendToAggregator(<addr>): ..." and once more with " (exiting)" at the end; then closes the client
// and closes `done` (when given).
// A client that cannot be created ends the process: fatal "unable to create client for <addr> : <err>".
// A stream (unix) address is refused before anything is read: the error "plain over unix socket not
// yet supported" is returned and `done` is left alone, for the caller to decide.
Error SendToAggregator(const std::shared_ptr<SampleQueue>& stats, const std::shared_ptr<Signal>& done,
                       const std::string& address, const std::string& agentName,
                       const SenderOptions& options = {});

}  // namespace aggregator

}  // namespace qv::telemetry
