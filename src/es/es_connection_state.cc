/*
 * Follows a connection without decoding it. Each call puts the reader back at a stored offset,
 * records the call time and answers DecoderDone. A null reader means lost payload: that
 * direction's offset is reset instead. NewEsHandlerFactory gives every handler it makes the same
 * queue.
 */
#include "es/es_connection_state.h"

#include "log/log.h"

namespace qv::es {

namespace {

// Offsets print as their two numbers in braces, e.g. {0 0}.
std::string offsetText(const tcp::Offset& o) { return Sprintf("{%d %d}", o.packetIx, o.packetOffset); }

}  // namespace

tcp::DecoderResponse EsConnectionState::OnRequest(capture::PacketTime ts, tcp::TcpReader* reader) {
  // The source of the first packet of the first request call that has packets; later calls keep
  // it.
  if (origin_.empty() && reader != nullptr && !reader->Packets().empty()) {
    origin_ = reader->Packets().front().GetSrc();
  }
  const bool hasReader = reader != nullptr;
  // Only the first request call sees kInit, whether or not it has a reader.
  if (state_ == EsTransactionState::kInit) {
    QV_DEBUGF("{%s} #### OnRequest state %d ofs=%v INIT->RESET reader=%t", origin_, static_cast<int>(state_),
              offsetText(reqOffset_), hasReader);
    state_ = EsTransactionState::kReset;
  } else {
    QV_DEBUGF("{%s} #### OnRequest state %d ofs=%v reader=%t", origin_, static_cast<int>(state_),
              offsetText(reqOffset_), hasReader);
  }
  if (hasReader) {
    // Nothing here advances reqOffset_, so each call sets the reader to the same stored offset.
    reader->SetOffset(reqOffset_);
    onRequestTs_ = ts;
  } else {
    QV_DEBUGF("$$$$ OnRequest sniffer signals incomplete payload; reset");
    reqOffset_.Reset();
  }
  return tcp::DecoderResponse::DecoderDone;
}

tcp::DecoderResponse EsConnectionState::OnResponse(capture::PacketTime ts, tcp::TcpReader* reader) {
  const bool hasReader = reader != nullptr;
  QV_DEBUGF("{%s} #### OnResponse state %d ofs=%v reader=%t", origin_, static_cast<int>(state_),
            offsetText(rspOffset_), hasReader);
  if (hasReader) {
    reader->SetOffset(rspOffset_);
    onResponseTs_ = ts;
  } else {
    QV_DEBUGF("$$$$ OnResponse sniffer signals incomplete payload; reset");
    rspOffset_.Reset();
  }
  return tcp::DecoderResponse::DecoderDone;
}

tcp::TcpConnectionHandlerFactory NewEsHandlerFactory(std::shared_ptr<QueryEventQueue> events) {
  // The lambda holds one reference to the queue, and each new handler gets its own copy of that
  // pointer.
  return [events = std::move(events)]() -> std::unique_ptr<tcp::TcpConnectionHandler> {
    return std::make_unique<EsConnectionState>(events);
  };
}

}  // namespace qv::es
