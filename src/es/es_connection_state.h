#pragma once
// The Elasticsearch connection handler: follows one client connection without decoding it.

#include <cstdint>
#include <memory>
#include <string>

#include "base/chan.h"
#include "capture/tcp_packet.h"
#include "query/query_event.h"
#include "tcp/handler.h"

namespace qv::es {

// The program-wide queue of query events that connection handlers feed.
using QueryEventQueue = Chan<std::shared_ptr<query::QueryEvent>>;

// 0 before the first request call, 1 afterwards; no other value is used.
enum class EsTransactionState : std::uint8_t { kInit = 0, kReset = 1 };

// Records the client endpoint, the resume positions and the times of the last request and response,
// logs every call at DEBUG, and answers DecoderDone so that the sniffer never keeps segments buffered
// for it. It sends no query events. Called by one thread at a time (see TcpConnectionHandler).
class EsConnectionState : public tcp::TcpConnectionHandler {
 public:
  explicit EsConnectionState(std::shared_ptr<QueryEventQueue> events) : Events(std::move(events)) {}

  void OnClear() override {}
  void OnReset() override {}
  tcp::DecoderResponse OnRequest(capture::PacketTime ts, tcp::TcpReader* reader) override;
  tcp::DecoderResponse OnResponse(capture::PacketTime ts, tcp::TcpReader* reader) override;

  const std::string& origin() const { return origin_; }
  EsTransactionState state() const { return state_; }
  capture::PacketTime onRequestTs() const { return onRequestTs_; }
  capture::PacketTime onResponseTs() const { return onResponseTs_; }

  // Send side of the query-event queue; nothing is sent on it by this handler.
  const std::shared_ptr<QueryEventQueue> Events;

 private:
  std::string origin_;
  capture::PacketTime onRequestTs_{};
  capture::PacketTime onResponseTs_{};
  tcp::Offset reqOffset_;
  tcp::Offset rspOffset_;
  EsTransactionState state_ = EsTransactionState::kInit;
};

// The factory that the run sequence hands to the sniffers: a fresh handler per connection, all
// feeding `events`.
tcp::TcpConnectionHandlerFactory NewEsHandlerFactory(std::shared_ptr<QueryEventQueue> events);

}  // namespace qv::es
