#pragma once
// MessageFramer: one direction of an HTTP/1.x connection, framed into messages as its TCP segments come.
// It follows the direction's sequence numbers itself: a retransmitted byte is never read twice, a
// segment ahead of a gap waits in a small stash until the gap is filled, and a gap is final when the
// peer has acknowledged the missing bytes, when the stash is full, or when the caller reports lost
// payload. After a loss it looks for the next message at the start of a segment.
//
// Heads are collected whole (in place, or in a carry buffer when split across segments) and handed to
// the listener, which says how the body is framed (Content-Length, chunked, until the close); bodies
// are handed over as they pass, without their chunk framing; chunk extensions and trailers are read
// and dropped. What the listener does with a message (pairing answers with requests, the meaning of
// an exchange) is its own.
//
// Not synchronised: called by the one thread that runs its connection's handler at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "capture/tcp_packet.h"
#include "http/buffer_budget.h"
#include "http/buffer_pool.h"
#include "http/http_head.h"

namespace qv::http {

// Bounds on what a direction carries between segments.
inline constexpr std::size_t kMaxStashSegments = 8;
inline constexpr std::size_t kMaxStashBytes = 64 * 1024;

// Sequence-space difference: positive when a is after b.
inline std::int32_t SeqDiff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

// A stretch of bytes of one direction, in sequence order.
struct Stretch {
  const std::uint8_t* data;
  std::uint32_t len;
  std::uint32_t seq;
  std::uint32_t ack;  // the acknowledgement number its segment carried
  capture::PacketTime ts;
  bool segmentStart;  // data begins a segment

  void Advance(std::uint32_t n) {
    data += n;
    len -= n;
    seq += n;
    segmentStart = false;
  }
};

// How a message's body is delimited.
enum class BodyFraming : std::uint8_t { kNone, kLength, kChunked, kUntilClose };

BodyFraming RequestBodyFraming(const HttpHead& h);
// `answersHead`: the answer is to a HEAD request. 1xx answers (interim, or 101 switching protocols),
// 204 and 304 have no body either; without a length or chunks the body ends with the close.
BodyFraming ResponseBodyFraming(const HttpHead& h, bool answersHead);
// An interim answer (100 Continue and the like): the final answer to the same request follows.
inline bool IsInterim(const HttpHead& h) { return h.status < 200 && h.status != 101; }

class MessageFramer;

// What a framer reports. Calls come from inside the framer's own calls.
class FramerListener {
 public:
  // A complete head (request or status line and header fields, with the empty line). False when it is
  // not a head: the message is unparseable. A body is read when the listener calls `f.ReadBody`;
  // otherwise the next message follows the head.
  virtual bool OnHead(MessageFramer& f, std::string_view head, capture::PacketTime ts) = 0;
  // Body bytes as sent, without chunk framing.
  virtual void OnBody(MessageFramer& f, std::string_view bytes) = 0;
  // The body ended; `endSeq` is past the message's last byte.
  virtual void OnMessageEnd(MessageFramer& f, capture::PacketTime ts, std::uint32_t endSeq) = 0;
  // The message being read (if any) is lost; `gap`: to the capture (a gap never filled, payload
  // reported lost); `partialHead`: the loss cut a head that had begun.
  virtual void OnLost(MessageFramer& f, bool gap, bool partialHead) = 0;
  // Messages are read again from `seq` on, after a loss; `gap`: that loss was the capture's.
  virtual void OnSync(MessageFramer& f, std::uint32_t seq, bool gap) = 0;
  // A TLS record where a request should begin: nothing on this connection can be read.
  virtual void OnTlsRecord() = 0;
  // Charges `bytes` of buffers to the budget; false (counted by the listener) when they do not fit.
  virtual bool Charge(BudgetCharge& c, std::size_t bytes) = 0;
  // Counts: bytes passed over; heads, chunk lines or trailers that are not HTTP/1.x; bytes the peer
  // acknowledged that were never captured.
  virtual void OnSkipped(std::uint64_t bytes) = 0;
  virtual void OnUnparseable() = 0;
  virtual void OnUncaptured(std::uint64_t bytes) = 0;

 protected:
  ~FramerListener() = default;
};

class MessageFramer {
 public:
  // `request`: the client's direction. The listener must outlive the framer.
  MessageFramer(bool request, FramerListener& listener) : request_(request), listener_(listener) {}
  MessageFramer(const MessageFramer&) = delete;
  MessageFramer& operator=(const MessageFramer&) = delete;

  // A captured segment of this direction (its payload, not empty).
  void Segment(const Stretch& c);
  // The peer acknowledged this direction's bytes up to `ack` (on a segment of the other direction).
  void PeerAck(std::uint32_t ack);
  // Payload of this direction was lost, or (for answers) the connection turned or closed: a body
  // delimited by the close ends; a message in the middle is lost.
  void PayloadLost();
  // Forgets the direction (a new connection): what is held goes back to the pool, the stash counted as
  // skipped. Called before the listener goes.
  void Reset();
  // The connection switched to another protocol: every later byte is skipped until Reset.
  void SwitchProtocols() { opaque_ = true; }

  // From OnHead: how the body of the message is framed (kNone: the next message follows the head).
  void ReadBody(BodyFraming framing, std::uint64_t contentLength);

  bool Request() const { return request_; }
  bool GapLost() const { return gapLost_; }
  // The message being read: its first byte, the acknowledgement its segment carried, its time, and
  // past the last head read.
  std::uint32_t MessageSeq() const { return msgSeq_; }
  std::uint32_t MessageAck() const { return msgAck_; }
  capture::PacketTime MessageTime() const { return msgTs_; }
  std::uint32_t HeadEnd() const { return headEnd_; }
  // Bytes held between calls (the carry and the stash).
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
    PooledBuffer bytes;
    BudgetCharge charge;
  };

  void accept(const Stretch& c);
  static Gather gather(PooledBuffer& carry, Stretch& c, std::size_t max, EndFinder findEnd,
                       std::string_view& piece);
  void consumeInOrder(const Stretch& c);
  void drainStash();
  void stashChunk(const Stretch& c);
  // Whether `len` more bytes may wait in the stash; makes the stash when there is none yet and the
  // budget allows it.
  bool roomInStash(std::uint32_t len);
  void dropStash(bool skipped);
  bool looksLikeStart(const std::uint8_t* data, std::size_t len) const;

  // The parser: reads `c`, the next bytes in order; what it cannot use is counted as skipped.
  void parse(Stretch c);
  bool parseHead(Stretch& c);
  bool parseChunkLine(Stretch& c);
  bool parseTrailer(Stretch& c);
  void bodyBytes(Stretch& c, std::uint64_t n);
  // `endSeq`: past the message's last byte.
  void messageDone(capture::PacketTime ts, std::uint32_t endSeq);
  void unparseable(Stretch& rest);
  void skip(std::uint64_t bytes);

  // `gap`: the loss is the capture's (a gap never filled, payload reported lost).
  void lose(bool gap);
  void syncAt(std::uint32_t seq);
  void noteSeen(std::uint32_t end);
  // Counts the bytes from where the parser stands to `upTo`, acknowledged but never captured.
  void countHole(std::uint32_t upTo);
  void releaseCarry() { GiveBuffer(std::move(carry_)); }

  const bool request_;
  bool synced_ = false;  // nextSeq_ is where the parser goes on; otherwise a message start is sought
  bool peerAckKnown_ = false;
  bool seenKnown_ = false;
  bool gapLost_ = false;  // the last loss of this direction was a capture gap
  bool opaque_ = false;   // the connection switched to another protocol
  Phase phase_ = Phase::kHead;
  std::uint32_t nextSeq_ = 0;
  std::uint32_t peerAck_ = 0;  // the highest acknowledgement of this direction's bytes the peer sent
  std::uint32_t seenEnd_ = 0;  // past the highest byte captured, or acknowledged and counted uncaptured
  std::uint32_t dataEnd_ = 0;  // past the highest byte captured
  std::uint64_t remaining_ = 0;
  std::uint32_t msgSeq_ = 0;   // first byte of the message being read
  std::uint32_t msgAck_ = 0;   // acknowledgement number carried by that byte's segment
  std::uint32_t headEnd_ = 0;  // past the last head read of this direction
  capture::PacketTime msgTs_{};
  capture::PacketTime lastTs_{};  // of the last byte read
  PooledBuffer carry_;            // a head, chunk line or trailer split across segments
  std::unique_ptr<Stash> stash_;
  FramerListener& listener_;
};

}  // namespace qv::http
