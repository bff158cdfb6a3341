#pragma once
// The hand-off between connection tracking and protocol handlers: the handler of one connection,
// the factory that makes one per new connection, and the handler's answer to a message.

#include <cstdint>
#include <functional>
#include <memory>

#include "capture/tcp_packet.h"
#include "tcp/tcp_reader.h"

namespace qv::link {
struct MetricAgentData;  // connection information from the sibling metrics agent (inter-agent link)
}

namespace qv::tcp {

// A handler's answer to OnRequest / OnResponse with a reader.
enum class DecoderResponse : std::uint8_t {
  DecoderNeedMore = 0,  // the segment stays buffered
  DecoderDone = 1,      // the stream is emptied
  DecoderGiveUp = 2,    // after OnRequest: the stream is emptied and the connection is given up;
                        // after OnResponse: treated like DecoderNeedMore
};

// The protocol handler of one connection. It is called by one thread at a time: the capture thread
// of an inline connection, or the connection's task once the connection is async. The sniffer lock
// is never held during a call. A reader passed in is valid only during the call.
class TcpConnectionHandler {
 public:
  virtual ~TcpConnectionHandler() = default;

  // The connection's state is cleared: a SYN was seen, the connection is closed, or a segment would
  // have been put in front of the buffered message.
  virtual void OnClear() = 0;
  // Connection information from the metrics agent. Never called by this agent's sniffer.
  virtual void OnConninfo(const link::MetricAgentData& /*data*/) {}
  // With the request stream at its start; with no reader (nullptr), request payload was lost.
  virtual DecoderResponse OnRequest(capture::PacketTime ts, TcpReader* reader) = 0;
  // The current request/response exchange is abandoned (the turn order was broken).
  virtual void OnReset() = 0;
  // With the response stream at its start; with no reader, the response has ended or response
  // payload was lost.
  virtual DecoderResponse OnResponse(capture::PacketTime ts, TcpReader* reader) = 0;
  // True when the handler follows each direction's sequence numbers itself (it orders, drops repeats
  // and matches answers to requests on its own). The sniffer then also delivers a server segment whose
  // acknowledgement falls short of the request data seen (pipelined answers, an early error during an
  // upload, a late 100 Continue) instead of discarding it and abandoning the exchange. Asked once, when
  // the connection is made.
  virtual bool TracksSequence() const { return false; }
};

// Makes the handler of a new connection; called once per connection, under the sniffer lock.
using TcpConnectionHandlerFactory = std::function<std::unique_ptr<TcpConnectionHandler>()>;

}  // namespace qv::tcp
