#pragma once
// EsDecoder: the decoding Elasticsearch connection handler (option `es-decode`). It reads the HTTP/1.x
// exchanges of one client connection as the segments come and turns each request with its answer into
// a query event (EsQueryEvent).
//
// It answers DecoderDone to every call, so the sniffer never keeps segments buffered for it and, in
// sync mode, copies none: each segment is read in place. The handler keeps its own small carry-over
// instead: the part of a head, chunk-size line or trailer split across segments, up to
// kMaxStashSegments segments that arrived ahead of a gap (bounded by kMaxStashBytes), the kept head of
// a request body (the event text) and of an error answer's body.
//
// Continuity: the sniffer hands segments over as they come, so the decoder follows the sequence
// numbers of each direction itself. A retransmitted byte is never decoded twice; a segment ahead of a
// gap waits in the stash until the gap is filled. A gap is final (the exchange is lost) when the peer
// has acknowledged the missing bytes, when the stash is full, or when the sniffer reports lost payload
// (a call without a reader in the middle of a message). After a loss the decoder looks for the next
// message at the start of a segment and guesses nothing: a lost request is not reported, its answer is
// skipped. When the answers are picked up again at some server byte, every waiting request that the
// client sent before it had received all server bytes up to there is dropped (its answer may be among
// the lost bytes); and an answer is only ever matched to a request whose first byte the server had
// acknowledged when it began to answer.
//
// Shapes: the digest of a search-like, _msearch, _bulk, SQL, ES|QL or EQL request ends with its query
// shape (see query_shape.h), read from the kept head of its body when the body ends; a compressed
// _bulk body is inflated whole as it passes for its item count. The kept head of the answer to such a
// request, or to a scroll page or async search poll, then gives the rows, the server's time and the
// errors hidden behind a 200 (answer_summary.h). An answer longer than its head is scanned as it
// passes (AnswerScanner): the head becomes a compact copy without long string contents, bounded by
// answerHeadBytes, and every hit is counted.
//
// Secrets: only bodies that are queries or documents are kept in the text, and in them the values of
// credential keys are blanked (secret_redaction.h); the user comes from Basic credentials or the id of
// an API key, never from a bearer token.
//
// Capture loss: an exchange lost to a gap that was never filled, or to payload the sniffer reported
// lost, is counted as lost to gaps. Payload a peer acknowledged (on its own data segments) and that was
// never captured is counted as uncaptured bytes: a hole that the acknowledgement made final, and
// acknowledged bytes past the last byte captured of a direction.
//
// Memory: the body heads and stashes of all connections are charged to a process-wide BufferBudget;
// past it an exchange keeps its request line alone, and the cut is counted.
//
// Events: each completed exchange's event goes to the event queue, in batches through the factory's
// EventOutbox, never waiting for room. When the factory's last handler goes (the end of a capture
// closes every connection), what the outbox holds goes to the queue at once.
//
// Exchanges: requests are matched to answers in order (pipelining). Bodies are framed by
// Content-Length, by the chunked transfer coding, or, for answers, by the close; HEAD requests and 204
// and 304 answers have no body; 1xx answers (100-continue) are interim and skipped; a 101 answer ends
// the decoding of the connection. A TLS handshake at the start of a request is given up on
// (DecoderGiveUp): the connection is encrypted.
//
// The end-of-response signal of the sniffer (OnResponse without a reader) ends an answer body only
// when the body is delimited by the close; anywhere else in an answer it marks the exchange lost. The
// sniffer's OnReset comes at every normal turn from an answer to the next request too, so it changes
// nothing here. OnClear (SYN, close) drops what is pending: a request without its full answer is lost.
//
// Called by one thread at a time (see TcpConnectionHandler).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/tcp_packet.h"
#include "es/answer_summary.h"
#include "es/decode_counters.h"
#include "es/es_connection_state.h"
#include "es/es_query_event.h"
#include "es/event_outbox.h"
#include "es/query_shape.h"
#include "http/body_head.h"
#include "http/buffer_budget.h"
#include "http/buffer_pool.h"
#include "http/http_head.h"
#include "tcp/handler.h"

namespace qv::es {

// What every decoding handler of a factory shares.
struct EsDecodeSettings {
  // Where events go; a full queue drops the event (counted), it never holds up the capture.
  std::shared_ptr<QueryEventQueue> events;
  std::shared_ptr<DecodeCounters> counters = ProgramDecodeCounters();
  // What the handlers of the process may hold in body heads and early segments at once; past it an
  // exchange keeps its request line alone (counted as cut over budget).
  std::shared_ptr<http::BufferBudget> budget = http::ProgramBufferBudget();
  // The most body bytes kept of a request (for the text) or of an error answer, after decompression
  // (option `es-body-head-size`).
  std::size_t bodyHeadBytes = 64 * 1024;
  // The most bytes of the compact head of a successful answer read for its summary (rows, the
  // server's time, hidden errors); at most bodyHeadBytes. Hits are counted over the whole answer;
  // only failed _bulk items and _msearch responses past this bound are lost.
  std::size_t answerHeadBytes = 8 * 1024;
  // The longest event text: the request line, a line feed and the head of the body
  // (`max-important-sample-length`, the longest sample taken of a text).
  std::size_t textBytes = 16 * 1024;
  // How long the events of a batch wait before they go to the queue together (EventOutbox); zero
  // sends each event on its own as it completes.
  std::chrono::nanoseconds eventWindow = std::chrono::milliseconds(5);
};

// Bounds on what a connection carries between segments.
inline constexpr std::size_t kMaxStashSegments = 8;
inline constexpr std::size_t kMaxStashBytes = 64 * 1024;
// Requests whose events wait for their answers on one connection; beyond this the oldest event is
// dropped (lost) and its slot stays, so that its answer is still skipped in its place.
inline constexpr std::size_t kMaxPendingRequests = 16;
// Requests waiting for their answers, with their events or without; beyond this the oldest slot goes
// and the answers of the deepest pipelines can no longer be placed.
inline constexpr std::size_t kMaxPendingSlots = 256;

// What the handlers of one factory share: the settings and the outbox of their events.
struct EsDecoderShared {
  EsDecodeSettings settings;
  std::unique_ptr<EventOutbox> outbox;  // absent when events are not batched
  // Handlers alive; the last one to go flushes the outbox (the end of a capture closes them all).
  mutable std::atomic<int> handlers{0};
};

class EsDecoder final : public tcp::TcpConnectionHandler {
 public:
  explicit EsDecoder(std::shared_ptr<const EsDecoderShared> shared);
  ~EsDecoder() override;

  void OnClear() override;
  void OnReset() override {}
  tcp::DecoderResponse OnRequest(capture::PacketTime ts, tcp::TcpReader* reader) override;
  tcp::DecoderResponse OnResponse(capture::PacketTime ts, tcp::TcpReader* reader) override;
  // Answers sent before the server had the whole request (pipelining, an early error during an
  // upload, a late 100 Continue) are placed by the decoder's own sequence tracking.
  bool TracksSequence() const override { return true; }

  // Requests waiting for their answers (lost ones included, whose answers are still to be skipped).
  std::size_t PendingRequests() const { return pending_.size(); }
  // Bytes the connection holds between calls: buffers lent from the pool, the pending events' texts.
  std::size_t RetainedBytes() const;

 private:
  enum class Phase : std::uint8_t {
    kHead,          // at a message start or inside a head
    kBody,          // Content-Length body: `remaining` bytes to go
    kChunkSize,     // a chunk-size line
    kChunkData,     // chunk data: `remaining` bytes to go
    kChunkDataEnd,  // the line end after chunk data: `remaining` bytes to go
    kTrailer,       // the trailer section after the last chunk
    kUntilClose,    // an answer body delimited by the close
  };

  // A stretch of bytes of one direction, in sequence order.
  struct Chunk {
    const std::uint8_t* data;
    std::uint32_t len;
    std::uint32_t seq;
    std::uint32_t ack;
    capture::PacketTime ts;
    bool segmentStart;  // data begins a segment

    void Advance(std::uint32_t n) {
      data += n;
      len -= n;
      seq += n;
      segmentStart = false;
    }
  };

  // How far collecting a piece (a head, a chunk-size line, a trailer section) got.
  enum class Gather : std::uint8_t { kDone, kMore, kTooLong };
  // The end of a piece in `data`, searching from `from`; npos while it is incomplete.
  using EndFinder = std::size_t (*)(std::string_view data, std::size_t from);

  // Segments that arrived ahead of a gap (or, while the direction looks for a message start, after
  // it), kept in sequence order.
  struct Stash {
    struct Entry {
      std::uint32_t seq;
      std::uint32_t len;
      std::uint32_t ack;
      std::uint32_t offset;  // in bytes
      capture::PacketTime ts;
    };
    Entry entries[kMaxStashSegments];
    std::size_t count = 0;
    http::PooledBuffer bytes;
    http::BudgetCharge charge;
  };

  // One direction of the connection.
  struct Side {
    bool request = false;
    bool synced = false;  // nextSeq is where the parser goes on; otherwise a message start is sought
    bool peerAckKnown = false;
    bool seenKnown = false;
    bool gapLost = false;  // the last loss of this direction was a capture gap
    Phase phase = Phase::kHead;
    std::uint32_t nextSeq = 0;
    std::uint32_t peerAck = 0;  // the highest acknowledgement of this direction's bytes the peer sent
    std::uint32_t seenEnd = 0;  // past the highest byte captured, or acknowledged and counted uncaptured
    std::uint32_t dataEnd = 0;  // past the highest byte captured
    std::uint64_t remaining = 0;
    std::uint32_t msgSeq = 0;   // first byte of the message being read
    std::uint32_t msgAck = 0;   // acknowledgement number carried by that byte's segment
    std::uint32_t headEnd = 0;  // past the last head read of this direction
    capture::PacketTime msgTs{};
    capture::PacketTime lastTs{};  // of the last byte read
    http::PooledBuffer carry;      // a head, chunk line or trailer split across segments
    std::unique_ptr<Stash> stash;
    http::BodyHead body;
  };

  // A request waiting for its answer; without an event it was lost and its answer is skipped.
  struct Pending {
    std::shared_ptr<EsQueryEvent> event;
    std::uint32_t startSeq = 0;  // the request's first byte
    std::uint32_t ack = 0;       // the server bytes the client had received when it sent that byte
    bool head = false;           // a HEAD request: the answer has no body
    ShapeKind kind = ShapeKind::kNone;
    http::BudgetCharge charge;  // for the body kept in the event and, while it is read, for its shape
    bool summarise = false;     // the answer is read for its summary (it carries search hits)
  };

  enum class Answer : std::uint8_t { kNone, kFront, kOrphan };

  tcp::DecoderResponse onSegments(Side& s, tcp::TcpReader* reader);
  void noteAck(Side& s, std::uint32_t ack);
  void accept(Side& s, const Chunk& c);
  static Gather gather(http::PooledBuffer& carry, Chunk& c, std::size_t max, EndFinder findEnd,
                       std::string_view& piece);
  void consumeInOrder(Side& s, const Chunk& c);
  void drainStash(Side& s);
  void stashChunk(Side& s, const Chunk& c);
  // Whether `len` more bytes may wait in the stash; makes the stash when there is none yet and the
  // budget allows it.
  bool roomInStash(Side& s, std::uint32_t len);
  void dropStash(Side& s, bool skipped);
  bool looksLikeStart(const Side& s, const std::uint8_t* data, std::size_t len) const;

  // The parser: reads `c`, the next bytes in order; what it cannot use is counted as skipped.
  void parse(Side& s, Chunk c);
  bool parseHead(Side& s, Chunk& c);
  bool parseChunkLine(Side& s, Chunk& c);
  bool parseTrailer(Side& s, Chunk& c);
  void bodyBytes(Side& s, Chunk& c, std::uint64_t n);
  // `endSeq`: past the message's last byte.
  void messageDone(Side& s, capture::PacketTime ts, std::uint32_t endSeq);
  bool onRequestHead(Side& s, std::string_view head);
  // Keeps the waiting requests within their bounds before another one is added.
  void makeRoomForRequest();
  bool onResponseHead(Side& s, std::string_view head, capture::PacketTime ts);
  void answerDone(capture::PacketTime ts, std::uint32_t endSeq);
  void detachRequest(bool complete);
  void unparseable(Side& s, Chunk& rest);
  void skip(std::uint64_t bytes);

  void finishRequestBody(bool complete);
  void releaseRequestBody();
  void readAnswer(EsQueryEvent& ev, ShapeKind kind);
  // Decoded bytes of a summarised answer: past its kept head they go through the scanner.
  void answerDecoded(std::string_view bytes);
  void endAnswerFollow();
  void countLost(bool gap, std::uint64_t n = 1);
  std::size_t answerHeadBytes() const { return settings_.answerHeadBytes; }

  // `gap`: the loss is the capture's (a gap never filled, payload reported lost).
  void loseRequest(bool gap);
  void loseResponse(bool gap);
  void syncAt(Side& s, std::uint32_t seq);
  void lostSignal(Side& s);
  void noteSeen(Side& s, std::uint32_t end);
  // Counts the bytes from where the parser stands to `upTo`, acknowledged but never captured.
  void countHole(const Side& s, std::uint32_t upTo);
  void resetSide(Side& s);
  void releaseCarry(Side& s);
  void releaseAnswerBody();
  // Charges `bytes` of kept body to the budget; when they do not fit, counts the cut.
  bool charge(http::BudgetCharge& c, std::size_t bytes);
  void send(std::shared_ptr<EsQueryEvent> ev);

  const std::shared_ptr<const EsDecoderShared> shared_;
  const EsDecodeSettings& settings_;
  Side req_;
  Side rsp_;
  std::vector<Pending> pending_;
  std::string origin_;
  std::string server_;
  http::PooledBuffer answerBody_;  // the kept head of an answer's body (errors, search-like requests)
  http::BudgetCharge answerCharge_;
  // The open request's body head while it is read for a shape, and its _bulk scanner.
  http::PooledBuffer reqBody_;
  std::unique_ptr<BulkScanner> bulk_;
  bool bulkRaw_ = false;   // the scanner reads the body as sent (no content coding)
  bool keepBody_ = false;  // the open request's body goes into its text (redacted)
  int status_ = 0;         // of the answer being read
  // A summarised answer: its decoded bytes are counted (answerSeen_) until its head is full, then
  // scanned (scan_) into a compact head and for its hits.
  AnswerScanner scan_;
  std::uint64_t answerSeen_ = 0;
  bool followAnswer_ = false;
  bool answerRaw_ = false;  // the answer has no content coding: its bytes as sent are the decoded ones
  bool scanning_ = false;
  Answer answer_ = Answer::kNone;
  bool requestOpen_ = false;     // the newest pending request's body is still being read into its event
  bool opaque_ = false;          // a 101 answer switched the connection to another protocol
  bool giveUp_ = false;          // the client speaks TLS
  std::uint32_t bodyStart_ = 0;  // where the open request's body begins in its event's buffer
};

// The factory of decoding handlers, all feeding `settings.events` and counting into
// `settings.counters`. `bodyHeadBytes` and `textBytes` are clamped to 1 KiB .. 16 MiB, `answerHeadBytes`
// to 1 KiB .. `bodyHeadBytes`.
tcp::TcpConnectionHandlerFactory NewEsDecodingHandlerFactory(EsDecodeSettings settings);

// The agent's factory: events to `events`, counts to ProgramDecodeCounters(), bounds from the option
// values `es-body-head-size` (below 1: the default) and `max-important-sample-length`.
tcp::TcpConnectionHandlerFactory NewEsDecodingHandlerFactory(std::shared_ptr<QueryEventQueue> events,
                                                             int bodyHeadSize, int maxTextLength);

}  // namespace qv::es
