#pragma once
// tcpConnection: one tracked connection and its stream reassembly. It decides, from sequence and
// acknowledgement numbers, where one request or response ends and the next begins, hands each
// message to the connection's handler through a TcpReader, and keeps, drops or flushes the buffered
// segments according to the handler's answers.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "capture/tcp_packet.h"
#include "tcp/endpoint_key.h"
#include "tcp/handler.h"
#include "tcp/tcp_stream.h"

namespace qv::tcp {

class ConnectionTask;
class ConnectionTaskOwner;

// Processing state of a connection (`syncStatus`).
enum class SyncStatus : std::uint32_t {
  Inline = 0,         // reassembled on the capture thread
  IgnoredInline = 1,  // the handler gave up; segments are dropped
  Async = 2,          // segments are saved and queued to the connection's task
  IgnoredAsync = 3,   // the handler gave up after the switch; segments are dropped
  Closing = 4,        // the task is finishing; segments are dropped
  Closed = 5,         // segments are dropped
};

// Result of a partial delivery.
enum class partialSendStatus : std::uint8_t {
  partialFail = 0,   // nothing delivered, the stream is unchanged
  partialSent = 1,   // part of the stream was delivered or dropped, segments remain
  partialEmpty = 2,  // the stream is empty
};

// The most segments one stream holds (the `stream-length-limit` option, 400 by default; 0 or below:
// no limit). Process-wide, set at start-up; read on every buffered segment.
void SetStreamLengthLimit(int limit);
int StreamLengthLimit();

// A tracked connection. The sniffer's table holds it by shared_ptr; an async connection's task
// holds it too until the task has finished.
//
// Threads: `key` and `halfClosed` belong to the sniffer (the list node and the direction of the last
// data are kept in the sniffer's table entry, under the sniffer lock). The streams, `handler`,
// `nextSequenceNumber` and `processingResponse` belong to the capture thread while the connection is inline
// and to its task from the switch to async on. `syncStatus` is atomic: both sides change it.
//
// This agent always reports incomplete payload to the handler and reassembles responses like
// requests, so those two switches of the sniffer are not parameters here.
class tcpConnection : public std::enable_shared_from_this<tcpConnection> {
 public:
  struct PushResult {
    bool kept = false;  // the segment stays buffered
    bool stop = false;  // the handler gave up on the connection
  };

  tcpConnection(tcpConnectionKey key, std::unique_ptr<TcpConnectionHandler> handler);
  ~tcpConnection();
  tcpConnection(const tcpConnection&) = delete;
  tcpConnection& operator=(const tcpConnection&) = delete;

  // Processes one segment with payload or SYN; `pkt.IsRequest` gives its direction. `pkt` may view
  // the capture buffer: what stays buffered is saved. A handler's panic propagates.
  PushResult pushPacket(const capture::TcpPacket& pkt);

  // Delivers or drops whatever is buffered and empties both streams; ends with OnResponse(no reader).
  void pushFIN(bool lastTimestamp, bool skipResponse);

  // Offers one side's stream to the handler and drops what cannot be completed: the first run when
  // forced, or when more than 16 segments lie beyond it.
  partialSendStatus _sendPartialPayload(bool responseSide, bool force, bool lastTimestamp);

  // Switches an inline connection to its own task (a mailbox on the owner's worker pool). Capture
  // thread only. `stalledSide` names the direction of a message left buffered by the segment that
  // caused the switch (true: request), so that the task starts with its stall timer running.
  void setAsyncMode(std::shared_ptr<ConnectionTaskOwner> owner,
                    std::optional<bool> stalledSide = std::nullopt);

  // Sends a segment to the task of an async connection: a saved copy is queued, waiting while 100
  // are queued. Capture thread only.
  void sendToTask(const capture::TcpPacket& pkt);

  // Ends the connection's processing: an inline connection is flushed and finished here (a handler's
  // panic is dropped); an async one is told to finish through its task. Capture thread only.
  void close();

  // Changes the state to "ignored" (from inline or async) after the handler gave up; true when this
  // call changed it (then the caller empties the streams).
  bool switchToIgnored();

  SyncStatus status() const { return static_cast<SyncStatus>(syncStatus.load(std::memory_order_acquire)); }

  // What every segment reads comes first, so that it shares as few cache lines as possible.
  std::uint32_t nextSequenceNumber = 0;
  bool nextSequenceKnown = false;  // nextSequenceNumber holds the end of the request data (0 is valid)
  // The client's FIN was seen at clientFinSeq (the end of its data): the server's answers may then
  // acknowledge one more, the FIN itself.
  bool clientFin = false;
  std::uint32_t clientFinSeq = 0;
  // Sniffer-owned: the client closed its side while a request was outstanding; the connection waits
  // for the answer and ends with ConnCloseFin whatever removes it.
  bool halfClosed = false;
  std::atomic<std::uint32_t> syncStatus{static_cast<std::uint32_t>(SyncStatus::Inline)};
  bool processingResponse = false;
  // The handler follows sequence numbers itself: server segments that acknowledge less than the
  // request data seen reach it too.
  bool handlerTracksSequence = false;
  std::unique_ptr<TcpConnectionHandler> handler;
  tcpStream request;
  tcpStream response;
  const tcpConnectionKey key;
  std::shared_ptr<ConnectionTask> pktChan;  // the task's mailbox; set once by setAsyncMode

 private:
  // Inserts pkt at `pos` of `s` (moving later segments up) and lets the handler see a new head.
  PushResult insert(tcpStream& s, tcpStream& other, std::uint32_t pos, const capture::TcpPacket& pkt);
  // The server's acknowledgement `ack` covers all request data seen (and the client's FIN, if any).
  bool acknowledgesRequest(std::uint32_t ack) const;
  // The server's acknowledgement `ack` falls short of the request data seen, and the handler, which
  // follows sequence numbers itself, wants such segments.
  bool earlyAnswerForHandler(std::uint32_t ack) const;
  void forgetNextSequence() {
    nextSequenceNumber = 0;
    nextSequenceKnown = false;
  }
};

}  // namespace qv::tcp
