#pragma once
// EsDecoder: the decoding Elasticsearch connection handler (option `es-decode`). It reads the HTTP/1.x
// exchanges of one client connection as the segments come and turns each request with its answer into
// a query event (EsQueryEvent). Each direction's messages are framed by an http::MessageFramer (sequence
// continuity, heads, Content-Length and chunked bodies); this handler pairs answers with requests and
// gives an exchange its Elasticsearch meaning.
//
// It answers DecoderDone to every call, so the sniffer never keeps segments buffered for it and, in
// sync mode, copies none: each segment is read in place. The handler keeps its own small carry-over
// instead: the part of a head, chunk-size line or trailer split across segments, up to
// http::kMaxStashSegments segments that arrived ahead of a gap (bounded by http::kMaxStashBytes), the kept
// head of a request body (the event text) and of an error answer's body.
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
#include "http/message_framer.h"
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

class EsDecoder final : public tcp::TcpConnectionHandler, private http::FramerListener {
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

  tcp::DecoderResponse onSegments(http::MessageFramer& s, tcp::TcpReader* reader);
  http::BodyHead& bodyHead(const http::MessageFramer& s) { return s.Request() ? reqBodyHead_ : rspBodyHead_; }

  // What the framers of the two directions report.
  bool OnHead(http::MessageFramer& s, std::string_view head, capture::PacketTime ts) override;
  void OnBody(http::MessageFramer& s, std::string_view bytes) override;
  void OnMessageEnd(http::MessageFramer& s, capture::PacketTime ts, std::uint32_t endSeq) override;
  void OnLost(http::MessageFramer& s, bool gap, bool partialHead) override;
  void OnSync(http::MessageFramer& s, std::uint32_t seq, bool gap) override;
  void OnTlsRecord() override { giveUp_ = true; }
  bool Charge(http::BudgetCharge& c, std::size_t bytes) override { return charge(c, bytes); }
  void OnSkipped(std::uint64_t bytes) override { settings_.counters->AddSkipped(bytes); }
  void OnUnparseable() override { settings_.counters->AddUnparseable(); }
  void OnUncaptured(std::uint64_t bytes) override { settings_.counters->AddUncaptured(bytes); }

  bool onRequestHead(http::MessageFramer& s, std::string_view head);
  // Keeps the waiting requests within their bounds before another one is added.
  void makeRoomForRequest();
  bool onResponseHead(http::MessageFramer& s, std::string_view head, capture::PacketTime ts);
  void answerDone(capture::PacketTime ts, std::uint32_t endSeq);
  void detachRequest(bool complete);
  void skip(std::uint64_t bytes);

  void finishRequestBody(bool complete);
  void releaseRequestBody();
  void readAnswer(EsQueryEvent& ev, ShapeKind kind);
  // Decoded bytes of a summarised answer: past its kept head they go through the scanner.
  void answerDecoded(std::string_view bytes);
  void endAnswerFollow();
  void countLost(bool gap, std::uint64_t n = 1);
  std::size_t answerHeadBytes() const { return settings_.answerHeadBytes; }

  // The answer being read is lost; which answers the lost bytes held is settled at the resync.
  void loseResponse();
  void releaseAnswerBody();
  // Charges `bytes` of kept body to the budget; when they do not fit, counts the cut.
  bool charge(http::BudgetCharge& c, std::size_t bytes);
  void send(std::shared_ptr<EsQueryEvent> ev);

  const std::shared_ptr<const EsDecoderShared> shared_;
  const EsDecodeSettings& settings_;
  http::MessageFramer req_;
  http::MessageFramer rsp_;
  // The kept heads of the bodies being read, decoded.
  http::BodyHead reqBodyHead_;
  http::BodyHead rspBodyHead_;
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
