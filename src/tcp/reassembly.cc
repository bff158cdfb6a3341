#include "tcp/reassembly.h"

#include <algorithm>

#include "log/log.h"
#include "tcp/connection_task.h"
#include "tcp/tcp_reader.h"

namespace qv::tcp {

namespace {

std::atomic<int> g_stream_length_limit{400};

constexpr capture::PacketTime kNoTime{};

// Beyond the first run, this many segments or fewer may still be completed by later data, so an
// unforced partial delivery leaves them buffered.
constexpr std::uint32_t kPartialSlack = 16;

}  // namespace

void SetStreamLengthLimit(int limit) { g_stream_length_limit.store(limit, std::memory_order_relaxed); }
int StreamLengthLimit() { return g_stream_length_limit.load(std::memory_order_relaxed); }

tcpConnection::tcpConnection(tcpConnectionKey k, std::unique_ptr<TcpConnectionHandler> h)
    : handlerTracksSequence(h && h->TracksSequence()), handler(std::move(h)), key(k) {}

tcpConnection::~tcpConnection() = default;

tcpConnection::PushResult tcpConnection::pushPacket(const capture::TcpPacket& pkt) {
  const bool is_request = pkt.IsRequest;
  const bool syn = (pkt.Flags & capture::kTcpSyn) != 0;
  if (is_request && (pkt.Flags & capture::kTcpFin) != 0) {
    clientFin = true;
    clientFinSeq = pkt.Seq + static_cast<std::uint32_t>(pkt.Payload.size());
  }
  // Only segments with payload are ever buffered, so a reader's runs are never empty.
  if (!syn && pkt.Payload.empty()) return {};

  tcpStream& self = is_request ? request : response;
  tcpStream& other = is_request ? response : request;
  std::uint32_t b = self.size();
  const std::uint32_t c = other.size();
  std::uint32_t pos = 0;

  if (other.empty() && pkt.AckSeq == self.lastAck && !(is_request && processingResponse)) {
    // The segment continues the current message of its direction.
    const int limit = StreamLengthLimit();
    if (limit > 0 && b >= static_cast<std::uint32_t>(limit) && !self.packets[0].Payload.empty()) {
      if (_sendPartialPayload(!is_request, true, true) != partialSendStatus::partialFail) b = self.size();
    }
    if (b > 0) {
      if (seqLess(self.packets[b - 1].Seq, pkt.Seq)) {
        self.lastSeq = pkt.Seq;
        pos = b;
      } else {
        auto it = std::lower_bound(
            self.packets.begin(), self.packets.end(), pkt.Seq,
            [](const capture::TcpPacket& p, std::uint32_t seq) { return seqLess(p.Seq, seq); });
        pos = static_cast<std::uint32_t>(it - self.packets.begin());
        if (it->Seq == pkt.Seq) return {};  // a retransmission of a buffered segment
        if (pos == 0) {
          // The segment would precede the buffered message: give up on that message.
          pushFIN(false, false);
          handler->OnClear();
          processingResponse = false;
          forgetNextSequence();
        }
      }
    } else {
      // A retransmission of the message head that was already delivered.
      if (self.known && pkt.Seq == self.lastSeq) return {};
      self.lastSeq = pkt.Seq;
      self.known = true;
    }
  } else {
    // A new message begins: the turn changed, or the acknowledgement number moved.
    if (b > 0 || c > 0) {
      bool complete = false;
      if (!is_request && b == 0 && !processingResponse) {
        if (!self.known) {
          complete = true;
        } else if (seqGreater(pkt.AckSeq, self.lastAck)) {
          TcpReader whole(request);
          const std::uint32_t run = whole.PayloadStats().runBytes;
          const std::uint32_t acked = pkt.AckSeq - self.lastAck;
          complete = acked == run || (clientFin && acked == run + 1);
        }
      }
      pushFIN(true, complete);
      if (is_request) {
        handler->OnReset();
        processingResponse = false;
        forgetNextSequence();
      } else if (b > 0 || processingResponse) {
        handler->OnReset();
        processingResponse = false;
      }
    } else if (is_request || processingResponse) {
      if (is_request != processingResponse && pkt.AckSeq != self.lastAck) pushFIN(true, false);
      handler->OnReset();
      processingResponse = false;
    }
    other.clear();
    self.lastAck = pkt.AckSeq;
    self.lastSeq = pkt.Seq;
    self.known = true;
    pos = 0;
  }

  if (syn) {
    // A SYN is never buffered: it starts the connection over.
    pushFIN(false, false);
    handler->OnClear();
    processingResponse = false;
    if (is_request) {
      nextSequenceNumber = pkt.Seq + 1;
      nextSequenceKnown = true;
      clientFin = false;
    }
    return {};
  }

  if (!is_request && !acknowledgesRequest(pkt.AckSeq) && !earlyAnswerForHandler(pkt.AckSeq)) {
    // The server does not acknowledge all request data seen: the exchange cannot be followed.
    if (!self.empty() || !other.empty()) {
      QV_DEBUGF(
          "pushPacket discarded this.nextSequenceNumber=%d packet.AckSeq=%d i=%d cntPackets=%d "
          "cntOtherPackets=%d",
          nextSequenceNumber, pkt.AckSeq, pos, b, c);
    }
    pushFIN(true, false);
    handler->OnReset();
    processingResponse = false;
    forgetNextSequence();
    return {};
  }
  return insert(self, other, pos, pkt);
}

bool tcpConnection::acknowledgesRequest(std::uint32_t ack) const {
  if (!nextSequenceKnown) return false;
  if (ack == nextSequenceNumber) return true;
  return clientFin && clientFinSeq == nextSequenceNumber && ack == nextSequenceNumber + 1;
}

bool tcpConnection::earlyAnswerForHandler(std::uint32_t ack) const {
  // A handler that follows the sequence numbers itself places an answer sent before the server had
  // all of the request data; the sniffer keeps following the request data for it.
  return handlerTracksSequence && nextSequenceKnown && seqLess(ack, nextSequenceNumber);
}

tcpConnection::PushResult tcpConnection::insert(tcpStream& s, tcpStream& other, std::uint32_t pos,
                                                const capture::TcpPacket& pkt) {
  const bool is_request = pkt.IsRequest;
  PushResult r;
  if (pos > 0) {
    s.packets.insert(s.packets.begin() + pos, pkt);
    s.packets[pos].Save();
    r.kept = true;
  } else {
    // The head of a message: the handler sees it at once, through a reader at the stream's start.
    // Heads nearly always arrive on an empty stream; the reader then views the segment in place and
    // it is copied only when the handler wants it kept.
    const bool inPlace = s.empty();
    if (!inPlace) s.packets.insert(s.packets.begin(), pkt);
    TcpReader reader = inPlace ? TcpReader(std::span(&pkt, 1)) : TcpReader(s);
    DecoderResponse answer;
    try {
      answer = is_request ? handler->OnRequest(pkt.Timestamp, &reader)
                          : handler->OnResponse(pkt.Timestamp, &reader);
    } catch (...) {
      // The head may view the capture buffer: it must not stay behind for a later flush.
      s.clear();
      throw;
    }
    if (answer == DecoderResponse::DecoderDone) {
      s.clear();
    } else if (answer == DecoderResponse::DecoderGiveUp && is_request) {
      s.clear();
      r.stop = true;
    } else {
      if (inPlace) s.packets.push_back(pkt);
      s.packets[0].Save();
      r.kept = true;
    }
  }
  other.clear();
  if (is_request) {
    processingResponse = false;
    const std::uint32_t end = pkt.Seq + static_cast<std::uint32_t>(pkt.Payload.size());
    if (!nextSequenceKnown || !seqLess(end, nextSequenceNumber)) nextSequenceNumber = end;
    nextSequenceKnown = true;
  } else {
    processingResponse = true;
  }
  return r;
}

void tcpConnection::pushFIN(bool lastTimestamp, bool skipResponse) {
  const bool had_request = !request.empty();
  if (had_request) {
    bool use_ts = true;
    while (_sendPartialPayload(false, true, use_ts) != partialSendStatus::partialEmpty) use_ts = false;
  }
  request.clear();
  if (skipResponse) {
    response.clear();
    return;
  }
  if (!had_request && !response.empty()) {
    bool use_ts = lastTimestamp;
    while (_sendPartialPayload(true, true, use_ts) != partialSendStatus::partialEmpty) use_ts = false;
  }
  handler->OnResponse(kNoTime, nullptr);
  response.clear();
}

partialSendStatus tcpConnection::_sendPartialPayload(bool responseSide, bool force, bool lastTimestamp) {
  tcpStream& s = responseSide ? response : request;
  auto offer = [&](capture::PacketTime ts, TcpReader* reader) {
    if (responseSide) {
      handler->OnResponse(ts, reader);
    } else {
      handler->OnRequest(ts, reader);
    }
  };
  // Each turn offers the stream from its start, then drops its first run; only the first turn may
  // be forced or carry a timestamp. Readers cannot remove segments, so the handler never shortens
  // the stream itself.
  for (bool first = true;; first = false) {
    if (s.empty()) return partialSendStatus::partialEmpty;
    TcpReader reader(s);
    const PayloadStatsResult st = reader.PayloadStats();
    const capture::PacketTime ts = lastTimestamp ? s.packets[st.runSegments - 1].Timestamp : kNoTime;
    offer(ts, &reader);
    processingResponse = responseSide;
    if (!force && st.remaining - st.runSegments <= kPartialSlack) {
      return first ? partialSendStatus::partialFail : partialSendStatus::partialSent;
    }
    s.packets.erase(s.packets.begin(), s.packets.begin() + st.runSegments);
    offer(ts, nullptr);  // payload was lost
    if (s.empty()) return partialSendStatus::partialEmpty;
    force = false;
    lastTimestamp = false;
  }
}

void tcpConnection::setAsyncMode(std::shared_ptr<ConnectionTaskOwner> owner,
                                 std::optional<bool> stalledSide) {
  syncStatus.store(static_cast<std::uint32_t>(SyncStatus::Async), std::memory_order_release);
  owner->asyncStarted();
  pktChan = ConnectionTask::Start(shared_from_this(), std::move(owner), stalledSide);
}

void tcpConnection::sendToTask(const capture::TcpPacket& pkt) {
  std::optional<capture::TcpPacket> copy(pkt);
  copy->Save();
  pktChan->Send(std::move(copy));
}

bool tcpConnection::switchToIgnored() {
  auto expected = static_cast<std::uint32_t>(SyncStatus::Inline);
  if (syncStatus.compare_exchange_strong(expected, static_cast<std::uint32_t>(SyncStatus::IgnoredInline))) {
    return true;
  }
  expected = static_cast<std::uint32_t>(SyncStatus::Async);
  return syncStatus.compare_exchange_strong(expected, static_cast<std::uint32_t>(SyncStatus::IgnoredAsync));
}

void tcpConnection::close() {
  SyncStatus st = status();
  if (st == SyncStatus::Inline || st == SyncStatus::IgnoredInline) {
    try {
      if (st == SyncStatus::Inline) pushFIN(false, false);
      handler->OnClear();
      processingResponse = false;
    } catch (...) {
      // A handler failing while its connection goes away must not take the capture down.
    }
    handler.reset();
    request.clear();
    response.clear();
    syncStatus.store(static_cast<std::uint32_t>(SyncStatus::Closed), std::memory_order_release);
    return;
  }
  // The task may change Async to IgnoredAsync, or end (Closed) after a panic, under our feet.
  while (st == SyncStatus::Async || st == SyncStatus::IgnoredAsync) {
    auto expected = static_cast<std::uint32_t>(st);
    if (syncStatus.compare_exchange_strong(expected, static_cast<std::uint32_t>(SyncStatus::Closing))) {
      pktChan->Send(std::nullopt);
      return;
    }
    st = static_cast<SyncStatus>(expected);
  }
}

}  // namespace qv::tcp
