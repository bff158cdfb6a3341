#include "es/es_decoder.h"

#include <algorithm>
#include <cstring>

#include "base/panic.h"
#include "es/answer_summary.h"
#include "es/error_code.h"
#include "es/es_endpoint.h"
#include "es/es_error.h"
#include "es/secret_redaction.h"
#include "host/ident.h"

namespace qv::es {

namespace {

// While a direction looks for a message start, this many segments wait for a start that arrived late.
constexpr std::size_t kHuntStashSegments = 2;
constexpr std::size_t kMaxChunkLineBytes = 1024;
constexpr std::size_t kMaxUserAgentBytes = 256;
constexpr std::size_t kMaxOpaqueIdBytes = 256;
constexpr std::size_t kMaxUserBytes = 256;
constexpr std::size_t kMinBoundBytes = 1024;
constexpr std::size_t kMaxBoundBytes = 16 * 1024 * 1024;
// The most bytes a compressed body is inflated to past its kept head (a _bulk body for its item count,
// an answer for its hits).
constexpr std::uint64_t kMaxInflatedBytes = 100ull * 1024 * 1024;
// An acknowledgement further ahead of the bytes captured than this is not believed (a stray number).
constexpr std::uint32_t kMaxAckGap = 1u << 30;

// Sequence-space difference: positive when a is after b.
std::int32_t seqDiff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

std::string_view asText(const std::uint8_t* data, std::size_t len) {
  return {reinterpret_cast<const char*>(data), len};
}

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Appends the part of the base64 text before the first ':' of its decoded form: the user of Basic
// credentials, the id of an API key. Decoding stops there, so the secret after it is never decoded.
void appendBeforeColon(std::string_view b64, std::string& out) {
  const std::size_t start = out.size();
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : b64) {
    if (c == '=') break;
    const int v = base64Value(c);
    if (v < 0) break;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      const char byte = static_cast<char>((acc >> bits) & 0xff);
      if (byte == ':') return;
      if (out.size() - start == kMaxUserBytes) break;
      out.push_back(byte);
    }
  }
  // No colon: not credentials of the form the scheme promises.
  out.resize(start);
}

void appendUser(std::string_view authorization, std::string& out) {
  std::string_view token;
  if (startsWithIgnoreCase(authorization, "basic ")) {
    token = authorization.substr(6);
  } else if (startsWithIgnoreCase(authorization, "apikey ")) {
    token = authorization.substr(7);
  } else {
    return;
  }
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  appendBeforeColon(token, out);
}

void feedBulk(void* scanner, std::string_view bytes) { static_cast<BulkScanner*>(scanner)->Feed(bytes); }

// A UUID in its text form: 8-4-4-4-12 hex digits.
bool isUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

// Callers such as dashboards put a fresh UUID in front of each request's X-Opaque-Id: only the context
// after it is stable enough to be a tag; a UUID alone is none.
std::string_view stableOpaqueId(std::string_view v) {
  if (v.size() < 36 || !isUuid(v.substr(0, 36))) return v;
  v.remove_prefix(36);
  while (!v.empty() && (v.front() == ';' || v.front() == ':' || v.front() == ',' || v.front() == '/' ||
                        v.front() == ' ' || v.front() == '-' || v.front() == '_')) {
    v.remove_prefix(1);
  }
  return v;
}

std::size_t lineEnd(std::string_view data, std::size_t from) {
  std::size_t nl = data.find('\n', from);
  return nl == std::string_view::npos ? nl : nl + 1;
}

std::size_t trailerEnd(std::string_view data, std::size_t from) {
  // No trailer fields: the section is the empty line alone.
  if (data.starts_with("\r\n")) return 2;
  if (data.starts_with("\n")) return 1;
  if (data == "\r") return std::string_view::npos;
  return FindHeadEnd(data, from);
}

// The chunk size of a chunk-size line ("1a2b;ext\r\n"); false when it is not one.
bool parseChunkSize(std::string_view line, std::uint64_t& size) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::size_t i = 0;
  std::uint64_t n = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) break;
    if (i == 15) return false;  // beyond any body the decoder could follow
    n = n * 16 + static_cast<std::uint64_t>(v);
  }
  if (i == 0) return false;
  for (; i < line.size() && (line[i] == ' ' || line[i] == '\t'); ++i) {
  }
  if (i < line.size() && line[i] != ';') return false;
  size = n;
  return true;
}

// The room a kept body head of at most `limit` bytes is likely to need, with the JSON reader's padding:
// one allocation at most while the head is read, none when the pooled buffer is large enough.
std::size_t headBuffer(const HttpHead& h, std::size_t limit) {
  std::size_t expect = limit;
  if (h.coding == ContentCoding::kIdentity && h.hasContentLength) {
    expect = static_cast<std::size_t>(std::min<std::uint64_t>(h.contentLength, limit));
  }
  return expect + kJsonPadding;
}

}  // namespace

EsDecoder::EsDecoder(std::shared_ptr<const EsDecoderShared> shared)
    : shared_(std::move(shared)), settings_(shared_->settings) {
  req_.request = true;
  shared_->handlers.fetch_add(1, std::memory_order_relaxed);
}

EsDecoder::~EsDecoder() {
  resetSide(req_);
  resetSide(rsp_);
  releaseAnswerBody();
  releaseRequestBody();
  if (shared_->handlers.fetch_sub(1, std::memory_order_acq_rel) == 1 && shared_->outbox)
    shared_->outbox->Flush();
}

std::size_t EsDecoder::RetainedBytes() const {
  std::size_t n = 0;
  for (const Side* s : {&req_, &rsp_}) {
    if (s->carry) n += s->carry->capacity();
    if (s->stash) n += sizeof(Stash) + s->stash->bytes->capacity();
  }
  if (answerBody_) n += answerBody_->capacity();
  if (reqBody_) n += reqBody_->capacity();
  if (bulk_) n += sizeof(BulkScanner);
  for (const Pending& p : pending_) {
    if (p.event) n += sizeof(EsQueryEvent) + p.event->Buffer().capacity();
  }
  return n + pending_.capacity() * sizeof(Pending) + origin_.capacity() + server_.capacity();
}

// ---- Calls from the sniffer.

tcp::DecoderResponse EsDecoder::OnRequest(capture::PacketTime, tcp::TcpReader* reader) {
  if (reader == nullptr) {
    lostSignal(req_);
    return tcp::DecoderResponse::DecoderDone;
  }
  if (origin_.empty() && !reader->Packets().empty()) {
    origin_ = reader->Packets().front().GetSrc();
    server_ = reader->Packets().front().GetDst();
  }
  return onSegments(req_, reader);
}

tcp::DecoderResponse EsDecoder::OnResponse(capture::PacketTime, tcp::TcpReader* reader) {
  if (reader == nullptr) {
    lostSignal(rsp_);
    return tcp::DecoderResponse::DecoderDone;
  }
  onSegments(rsp_, reader);
  // A give-up after a response would keep segments buffered: never answered there.
  return tcp::DecoderResponse::DecoderDone;
}

void EsDecoder::OnClear() {
  const bool gap = req_.gapLost || rsp_.gapLost;
  for (const Pending& p : pending_) {
    if (p.event) countLost(gap);
  }
  pending_.clear();
  // A deep pipeline's slots are not kept for the life of the connection.
  if (pending_.capacity() > kMaxPendingRequests) std::vector<Pending>().swap(pending_);
  releaseRequestBody();
  requestOpen_ = false;
  bodyStart_ = 0;
  answer_ = Answer::kNone;
  status_ = 0;
  releaseAnswerBody();
  endAnswerFollow();
  resetSide(req_);
  resetSide(rsp_);
  opaque_ = false;
  giveUp_ = false;
}

tcp::DecoderResponse EsDecoder::onSegments(Side& s, tcp::TcpReader* reader) {
  // The sniffer hands over one segment at a time; a reader over several is read segment by segment,
  // which the sequence numbers put in order.
  for (const capture::TcpPacket& p : reader->Packets()) {
    if (p.Payload.empty()) continue;
    noteAck(s, p.AckSeq);
    accept(s, Chunk{p.Payload.data(), static_cast<std::uint32_t>(p.Payload.size()), p.Seq, p.AckSeq,
                    p.Timestamp, true});
    // After the segment is read: a hole it closes off lies below what was captured before it.
    noteSeen(s, p.Seq + static_cast<std::uint32_t>(p.Payload.size()));
    if (giveUp_) return tcp::DecoderResponse::DecoderGiveUp;
  }
  return tcp::DecoderResponse::DecoderDone;
}

void EsDecoder::lostSignal(Side& s) {
  const bool midMessage = s.synced && (s.phase != Phase::kHead || (s.carry && !s.carry->empty()));
  if (!s.request && s.synced && s.phase == Phase::kUntilClose && !s.stash) {
    // The close is how this body ends.
    messageDone(s, s.lastTs, s.nextSeq);
    return;
  }
  if (!s.stash && !midMessage) return;
  // The signal comes at turns and closes too: only bytes waiting behind a gap make it the capture's loss.
  const bool gap = s.stash != nullptr;
  if (s.request) {
    loseRequest(gap);
  } else {
    loseResponse(gap);
  }
  // What waited behind the lost bytes is worth reading only from a message start on.
  drainStash(s);
}

// ---- Sequence continuity.

void EsDecoder::noteSeen(Side& s, std::uint32_t end) {
  if (!s.seenKnown) {
    s.seenEnd = s.dataEnd = end;
    s.seenKnown = true;
    return;
  }
  if (seqDiff(end, s.seenEnd) > 0) s.seenEnd = end;
  if (seqDiff(end, s.dataEnd) > 0) s.dataEnd = end;
}

void EsDecoder::countHole(const Side& s, std::uint32_t upTo) {
  // Bytes past the last one captured are counted by the acknowledgements themselves (noteAck).
  if (!s.seenKnown) return;
  if (seqDiff(upTo, s.dataEnd) > 0) upTo = s.dataEnd;
  const std::int32_t hole = seqDiff(upTo, s.nextSeq);
  if (hole > 0 && static_cast<std::uint32_t>(hole) < kMaxAckGap) {
    settings_.counters->AddUncaptured(static_cast<std::uint32_t>(hole));
  }
}

void EsDecoder::noteAck(Side& s, std::uint32_t ack) {
  Side& o = s.request ? rsp_ : req_;
  if (o.seenKnown) {
    const std::int32_t unseen = seqDiff(ack, o.seenEnd);
    if (unseen > 0 && static_cast<std::uint32_t>(unseen) < kMaxAckGap) {
      settings_.counters->AddUncaptured(static_cast<std::uint32_t>(unseen));
      o.seenEnd = ack;
      // A message of that direction already lost (the end-of-response signal comes before the
      // acknowledgement that tells why) was lost to the capture.
      if (!o.synced) o.gapLost = true;
    }
  }
  if (!o.peerAckKnown || seqDiff(ack, o.peerAck) > 0) {
    o.peerAck = ack;
    o.peerAckKnown = true;
  }
  if (!o.stash) return;
  if (o.synced) {
    // The peer has bytes that never reached us: the gap before the stash will not be filled.
    if (seqDiff(ack, o.nextSeq) > 0) {
      const std::uint32_t first = o.stash->entries[0].seq;
      countHole(o, seqDiff(ack, first) < 0 ? ack : first);
      if (o.request) {
        loseRequest(true);
      } else {
        loseResponse(true);
      }
      drainStash(o);
    }
  } else if (seqDiff(ack, o.stash->entries[0].seq) > 0) {
    // Whatever started the stashed segments' message has reached the peer, not us.
    dropStash(o, true);
  }
}

bool EsDecoder::looksLikeStart(const Side& s, const std::uint8_t* data, std::size_t len) const {
  const std::string_view text = asText(data, len);
  return s.request ? LooksLikeRequestStart(text) : LooksLikeResponseStart(text);
}

void EsDecoder::accept(Side& s, const Chunk& c) {
  if (!s.synced) {
    if (c.segmentStart && looksLikeStart(s, c.data, c.len)) {
      syncAt(s, c.seq);
      // Stashed segments before this start belong to a message that is lost anyway.
      while (s.stash && s.stash->count > 0 && seqDiff(s.stash->entries[0].seq, c.seq) < 0) {
        skip(s.stash->entries[0].len);
        std::move(s.stash->entries + 1, s.stash->entries + s.stash->count, s.stash->entries);
        --s.stash->count;
      }
      consumeInOrder(s, c);
      drainStash(s);
      return;
    }
    if (s.request && c.segmentStart && c.len >= 3 && c.data[0] == 0x16 && c.data[1] == 0x03 &&
        c.data[2] <= 0x04) {
      // A TLS record where a request should begin: nothing on this connection can be read.
      giveUp_ = true;
      return;
    }
    // Kept a little while: the start of its message may arrive after it.
    if (roomInStash(s, c.len)) {
      stashChunk(s, c);
    } else {
      skip(c.len);
    }
    return;
  }
  const std::int32_t d = seqDiff(c.seq, s.nextSeq);
  if (d < 0) {
    // Partly or wholly seen before: only bytes past nextSeq are new.
    const std::uint32_t seen = static_cast<std::uint32_t>(-static_cast<std::int64_t>(d));
    if (seen >= c.len) return;
    consumeInOrder(s, Chunk{c.data + seen, c.len - seen, s.nextSeq, c.ack, c.ts, false});
    drainStash(s);
    return;
  }
  if (d > 0) {
    const bool final = s.peerAckKnown && seqDiff(s.peerAck, s.nextSeq) > 0;
    if (!final && roomInStash(s, c.len)) {
      stashChunk(s, c);
      return;
    }
    // The gap will not be filled (the peer has its bytes) or not in time (the stash is full).
    if (final) {
      std::uint32_t upTo = seqDiff(s.peerAck, c.seq) < 0 ? s.peerAck : c.seq;
      if (s.stash && s.stash->count > 0 && seqDiff(s.stash->entries[0].seq, upTo) < 0)
        upTo = s.stash->entries[0].seq;
      countHole(s, upTo);
    }
    if (s.request) {
      loseRequest(true);
    } else {
      loseResponse(true);
    }
    drainStash(s);
    accept(s, c);
    return;
  }
  consumeInOrder(s, c);
  drainStash(s);
}

void EsDecoder::syncAt(Side& s, std::uint32_t seq) {
  s.synced = true;
  s.nextSeq = seq;
  s.phase = Phase::kHead;
  s.remaining = 0;
  const bool gap = s.gapLost;
  s.gapLost = false;
  if (s.request) return;
  // Answers are read again from `seq` on. A request sent before the client had received every server
  // byte up to here may have had its answer before it, unseen: which answer is which is unknown.
  std::size_t drop = 0;
  while (drop < pending_.size() && seqDiff(seq, pending_[drop].ack) > 0) ++drop;
  if (drop == 0) return;
  if (requestOpen_ && drop == pending_.size()) detachRequest(false);
  for (std::size_t i = 0; i < drop; ++i) {
    if (pending_[i].event) countLost(gap);
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(drop));
}

void EsDecoder::consumeInOrder(Side& s, const Chunk& c) {
  s.nextSeq = c.seq + c.len;
  s.lastTs = c.ts;
  parse(s, c);
}

bool EsDecoder::roomInStash(Side& s, std::uint32_t len) {
  const std::size_t maxCount = s.synced ? kMaxStashSegments : kHuntStashSegments;
  if (!s.stash) {
    if (len > kMaxStashBytes) return false;
    // Charged at its bound: a stash grows to it while the gap lasts.
    BudgetCharge c;
    if (!charge(c, kMaxStashBytes)) return false;
    s.stash = std::make_unique<Stash>();
    s.stash->bytes = TakeBuffer();
    s.stash->charge = std::move(c);
    return true;
  }
  std::size_t live = 0;
  for (std::size_t i = 0; i < s.stash->count; ++i) live += s.stash->entries[i].len;
  return s.stash->count < maxCount && live + len <= kMaxStashBytes;
}

void EsDecoder::stashChunk(Side& s, const Chunk& c) {
  Stash& st = *s.stash;
  std::size_t pos = 0;
  while (pos < st.count && seqDiff(st.entries[pos].seq, c.seq) < 0) ++pos;
  if (pos < st.count && st.entries[pos].seq == c.seq) {
    if (st.entries[pos].len >= c.len) return;  // a retransmission of a stashed segment
    // A longer retransmission takes the place of the stashed one.
    std::move(st.entries + pos + 1, st.entries + st.count, st.entries + pos);
    --st.count;
  }
  std::string& bytes = *st.bytes;
  if (bytes.size() + c.len > kMaxStashBytes) {
    // Drop the bytes of entries already taken out.
    std::string live;
    live.reserve(kMaxStashBytes);
    for (std::size_t i = 0; i < st.count; ++i) {
      const std::uint32_t off = static_cast<std::uint32_t>(live.size());
      live.append(bytes, st.entries[i].offset, st.entries[i].len);
      st.entries[i].offset = off;
    }
    bytes.assign(live);
  }
  std::move_backward(st.entries + pos, st.entries + st.count, st.entries + st.count + 1);
  st.entries[pos] = Stash::Entry{c.seq, c.len, c.ack, static_cast<std::uint32_t>(bytes.size()), c.ts};
  ++st.count;
  bytes.append(reinterpret_cast<const char*>(c.data), c.len);
}

void EsDecoder::dropStash(Side& s, bool skipped) {
  if (!s.stash) return;
  if (skipped) {
    for (std::size_t i = 0; i < s.stash->count; ++i) skip(s.stash->entries[i].len);
  }
  GiveBuffer(std::move(s.stash->bytes));
  s.stash.reset();
}

void EsDecoder::drainStash(Side& s) {
  while (s.stash && s.stash->count > 0) {
    Stash& st = *s.stash;
    const Stash::Entry e = st.entries[0];
    const std::uint8_t* data = reinterpret_cast<const std::uint8_t*>(st.bytes->data()) + e.offset;
    if (!s.synced) {
      if (!looksLikeStart(s, data, e.len)) {
        std::move(st.entries + 1, st.entries + st.count, st.entries);
        --st.count;
        skip(e.len);
        continue;
      }
      syncAt(s, e.seq);
    }
    const std::int32_t d = seqDiff(e.seq, s.nextSeq);
    if (d > 0) break;
    // Taken out before it is read; its bytes stay where they are until the stash is empty.
    std::move(st.entries + 1, st.entries + st.count, st.entries);
    --st.count;
    const std::uint32_t seen = static_cast<std::uint32_t>(-static_cast<std::int64_t>(d));
    if (seen < e.len) {
      consumeInOrder(s, Chunk{data + seen, e.len - seen, e.seq + seen, e.ack, e.ts, seen == 0});
    }
  }
  if (s.stash && s.stash->count == 0) dropStash(s, false);
}

// ---- The HTTP parser.

void EsDecoder::parse(Side& s, Chunk c) {
  if (opaque_) {
    skip(c.len);
    return;
  }
  while (c.len > 0 && s.synced && !opaque_) {
    switch (s.phase) {
      case Phase::kHead:
        if (!parseHead(s, c)) return;
        break;
      case Phase::kBody: {
        const std::uint64_t n = std::min<std::uint64_t>(s.remaining, c.len);
        bodyBytes(s, c, n);
        s.remaining -= n;
        if (s.remaining == 0) messageDone(s, c.ts, c.seq);
        break;
      }
      case Phase::kChunkSize:
        if (!parseChunkLine(s, c)) return;
        break;
      case Phase::kChunkData: {
        const std::uint64_t n = std::min<std::uint64_t>(s.remaining, c.len);
        bodyBytes(s, c, n);
        s.remaining -= n;
        if (s.remaining == 0) {
          s.phase = Phase::kChunkDataEnd;
          s.remaining = 2;
        }
        break;
      }
      case Phase::kChunkDataEnd: {
        const char b = static_cast<char>(*c.data);
        if (b == '\r' && s.remaining == 2) {
          s.remaining = 1;
        } else if (b == '\n') {
          s.phase = Phase::kChunkSize;
        } else {
          unparseable(s, c);
          return;
        }
        c.Advance(1);
        break;
      }
      case Phase::kTrailer:
        if (!parseTrailer(s, c)) return;
        break;
      case Phase::kUntilClose:
        bodyBytes(s, c, c.len);
        break;
    }
  }
  if (c.len > 0) skip(c.len);
}

void EsDecoder::bodyBytes(Side& s, Chunk& c, std::uint64_t n) {
  const std::uint32_t k = static_cast<std::uint32_t>(n);
  if (!s.request && answer_ == Answer::kOrphan) skip(k);
  if (s.request && bulkRaw_) bulk_->Feed(asText(c.data, k));
  s.body.Feed({c.data, k});
  if (!s.request && answerRaw_ && followAnswer_) answerDecoded(asText(c.data, k));
  c.Advance(k);
}

void EsDecoder::answerDecoded(std::string_view bytes) {
  if (!answerBody_) return;
  const std::size_t limit = answerHeadBytes();
  if (!scanning_) {
    // The kept head takes the first bytes as they are; only an answer longer than the head is scanned.
    const std::uint64_t before = answerSeen_;
    answerSeen_ += bytes.size();
    if (answerSeen_ <= limit) return;
    // The head is full: a compact copy of it takes its place, and the rest goes through the scanner.
    // A buffer of the head's size, none larger: this one is held until the answer ends.
    PooledBuffer compact = TakeBoundedBuffer(limit + kJsonPadding, limit + kJsonPadding);
    scan_.Reset();
    scan_.Feed(*answerBody_, *compact, limit);
    GiveBuffer(std::move(answerBody_));
    answerBody_ = std::move(compact);
    scanning_ = true;
    bytes.remove_prefix(static_cast<std::size_t>(limit - std::min<std::uint64_t>(before, limit)));
  }
  scan_.Feed(bytes, *answerBody_, limit);
}

// In place when the piece lies whole in the chunk, else in the carry buffer. On kDone `piece` views the
// piece (valid until the carry is released) and the chunk has moved past it; on kMore the chunk was
// taken into the carry.
EsDecoder::Gather EsDecoder::gather(PooledBuffer& carry, Chunk& c, std::size_t max, EndFinder findEnd,
                                    std::string_view& piece) {
  const std::string_view in = asText(c.data, c.len);
  if (!carry || carry->empty()) {
    const std::size_t end = findEnd(in, 0);
    if (end != std::string_view::npos && end <= max) {
      piece = in.substr(0, end);
      c.Advance(static_cast<std::uint32_t>(end));
      return Gather::kDone;
    }
    if (end != std::string_view::npos || in.size() >= max) return Gather::kTooLong;
    if (!carry) carry = TakeBuffer();
    carry->assign(in);
    c.Advance(c.len);
    return Gather::kMore;
  }
  const std::size_t old = carry->size();
  const std::size_t take = std::min<std::size_t>(in.size(), max - std::min(max, old));
  carry->append(in.substr(0, take));
  const std::size_t end = findEnd(*carry, old >= 3 ? old - 3 : 0);
  if (end != std::string_view::npos) {
    if (end <= old) return Gather::kTooLong;  // cannot happen: an earlier end would have been found
    piece = std::string_view(*carry).substr(0, end);
    c.Advance(static_cast<std::uint32_t>(end - old));
    return Gather::kDone;
  }
  if (take < in.size() || carry->size() >= max) return Gather::kTooLong;
  c.Advance(c.len);
  return Gather::kMore;
}

bool EsDecoder::parseHead(Side& s, Chunk& c) {
  if (!s.carry || s.carry->empty()) {
    // Line ends between messages are tolerated.
    while (c.len > 0 && (*c.data == '\r' || *c.data == '\n')) c.Advance(1);
    if (c.len == 0) return false;
    s.msgSeq = c.seq;
    s.msgAck = c.ack;
    s.msgTs = c.ts;
  }
  std::string_view piece;
  switch (gather(s.carry, c, kMaxHeadBytes, FindHeadEnd, piece)) {
    case Gather::kMore:
      return false;
    case Gather::kTooLong:
      unparseable(s, c);
      return false;
    case Gather::kDone:
      break;
  }
  s.headEnd = c.seq;
  const bool ok = s.request ? onRequestHead(s, piece) : onResponseHead(s, piece, c.ts);
  releaseCarry(s);
  if (!ok) {
    unparseable(s, c);
    return false;
  }
  return true;
}

bool EsDecoder::parseChunkLine(Side& s, Chunk& c) {
  std::string_view piece;
  switch (gather(s.carry, c, kMaxChunkLineBytes, lineEnd, piece)) {
    case Gather::kMore:
      return false;
    case Gather::kTooLong:
      unparseable(s, c);
      return false;
    case Gather::kDone:
      break;
  }
  std::uint64_t size = 0;
  const bool ok = parseChunkSize(piece, size);
  releaseCarry(s);
  if (!ok) {
    unparseable(s, c);
    return false;
  }
  if (size == 0) {
    s.phase = Phase::kTrailer;
  } else {
    s.phase = Phase::kChunkData;
    s.remaining = size;
  }
  return true;
}

bool EsDecoder::parseTrailer(Side& s, Chunk& c) {
  std::string_view piece;
  switch (gather(s.carry, c, kMaxHeadBytes, trailerEnd, piece)) {
    case Gather::kMore:
      return false;
    case Gather::kTooLong:
      unparseable(s, c);
      return false;
    case Gather::kDone:
      break;
  }
  releaseCarry(s);
  messageDone(s, c.ts, c.seq);
  return true;
}

void EsDecoder::messageDone(Side& s, capture::PacketTime ts, std::uint32_t endSeq) {
  s.body.Finish();
  s.phase = Phase::kHead;
  s.remaining = 0;
  if (s.request) {
    if (!pending_.empty() && pending_.back().event) {
      pending_.back().event->SetRequestBytes(endSeq - s.msgSeq);
    }
    if (requestOpen_) detachRequest(true);
  } else {
    answerDone(ts, endSeq);
  }
}

bool EsDecoder::onRequestHead(Side& s, std::string_view text) {
  HttpHead h;
  if (!ParseRequestHead(text, h)) return false;
  const EsDecodeSettings& cfg = settings_;
  makeRoomForRequest();

  auto ev = std::make_shared<EsQueryEvent>();
  std::string& b = ev->Buffer();
  const EsPath path(h.target);
  const std::string_view family = EndpointFamily(h.method, path);
  const bool keep = KeepsBody(family);
  const ShapeKind shapeKind = ShapeKindOf(path);
  const bool hasBody = h.chunked || (h.hasContentLength && h.contentLength > 0);
  // Past the budget the body is framed but not kept: the event has the request line alone.
  BudgetCharge bodyCharge;
  const bool overBudget =
      hasBody && (keep || shapeKind != ShapeKind::kNone) && !charge(bodyCharge, headBuffer(h, cfg.bodyHeadBytes));
  const ShapeKind kind = overBudget ? ShapeKind::kNone : shapeKind;
  const std::size_t bodyGuess =
      hasBody && keep && !overBudget
          ? std::min<std::uint64_t>(h.hasContentLength ? h.contentLength : 0, cfg.bodyHeadBytes)
          : 0;
  // A shape takes about as many bytes as its body, up to the digest's bound.
  const std::size_t shapeGuess =
      kind == ShapeKind::kNone ? 0 : std::min<std::size_t>(bodyGuess + h.target.size(), kMaxShapeDigestBytes);
  b.reserve(std::min(cfg.textBytes, h.requestLine.size() + 1 + bodyGuess) + h.target.size() + 2 * 16 +
            h.userAgent.size() + origin_.size() + server_.size() + shapeGuess + 64);
  bool digestCut = AppendDigest(h.method, path, b);
  if (shapeKind != ShapeKind::kNone)
    digestCut = AppendQueryParams(h.target, b, 0, kMaxShapeDigestBytes) || digestCut;
  ev->MarkDigest(digestCut || kind != shapeKind);
  AppendDatabase(path, b);
  ev->MarkDatabase();
  appendUser(h.authorization, b);
  ev->MarkUser();
  b.append(h.userAgent.substr(0, kMaxUserAgentBytes));
  ev->MarkApplicationName();
  b.append(origin_);
  ev->MarkOrigin();
  b.append(server_);
  ev->MarkServer();
  b.append(h.requestLine.substr(0, cfg.textBytes));
  ev->SetQueryID(host::IDFromString(ev->Digest()));
  ev->SetVerb(family);
  ev->SetTimestamp(s.msgTs);
  const std::string_view opaqueId = stableOpaqueId(h.opaqueId);
  if (!opaqueId.empty()) ev->SetOpaqueId(opaqueId.substr(0, kMaxOpaqueIdBytes));
  ev->SetRequestBytes(s.headEnd - s.msgSeq);

  if (hasBody) {
    requestOpen_ = true;
    const std::size_t text = ev->TextSize();
    if (kind != ShapeKind::kNone) {
      // Kept apart from the text: the shape wants the head of the body up to its own bound.
      reqBody_ = TakeBuffer(headBuffer(h, cfg.bodyHeadBytes));
      s.body.Start(h.coding, reqBody_.get(), cfg.bodyHeadBytes);
      if (kind == ShapeKind::kBulk) {
        bulk_ = TakeBulkScanner();
        bulkRaw_ = h.coding == ContentCoding::kIdentity;
        // A compressed body is counted over all it inflates to, not only over the kept head.
        if (!bulkRaw_) s.body.Follow(feedBulk, bulk_.get(), kMaxInflatedBytes);
      }
    } else if (keep && !overBudget && cfg.textBytes > text + 1) {
      b.push_back('\n');
      bodyStart_ = static_cast<std::uint32_t>(b.size());
      s.body.Start(h.coding, &b, std::min(cfg.bodyHeadBytes, cfg.textBytes - text - 1));
    }
    keepBody_ = keep;
    s.phase = h.chunked ? Phase::kChunkSize : Phase::kBody;
    s.remaining = h.chunked ? 0 : h.contentLength;
  }
  const bool summarise = kind != ShapeKind::kNone || AnswerCarriesHits(path);
  pending_.push_back(Pending{std::move(ev), s.msgSeq, s.msgAck, h.method == HttpMethod::kHead, kind,
                             std::move(bodyCharge), summarise});
  return true;
}

void EsDecoder::makeRoomForRequest() {
  if (pending_.size() >= kMaxPendingSlots) {
    if (pending_.front().event) countLost(false);
    if (answer_ == Answer::kFront) answer_ = Answer::kOrphan;
    pending_.erase(pending_.begin());
  }
  const auto withEvent = [](const Pending& p) { return p.event != nullptr; };
  if (static_cast<std::size_t>(std::count_if(pending_.begin(), pending_.end(), withEvent)) <
      kMaxPendingRequests)
    return;
  // The oldest request has waited too long: its event goes, its slot stays, so that the answers that
  // come still meet their own requests (and a HEAD answer is still read without a body).
  Pending& oldest = *std::find_if(pending_.begin(), pending_.end(), withEvent);
  oldest.event.reset();
  oldest.charge.Reset();
  countLost(false);
}

bool EsDecoder::onResponseHead(Side& s, std::string_view text, capture::PacketTime ts) {
  HttpHead h;
  if (!ParseResponseHead(text, h)) return false;
  if (h.status < 200 && h.status != 101) return true;  // interim: the final answer follows

  // The answer belongs to the oldest waiting request, if the server had seen that request begin.
  if (!pending_.empty() && seqDiff(s.msgAck, pending_.front().startSeq) > 0) {
    answer_ = Answer::kFront;
  } else {
    answer_ = Answer::kOrphan;
    countLost(false);
  }
  status_ = h.status;
  if (h.status == 101) {
    // The connection now speaks another protocol.
    answerDone(ts, s.headEnd);
    opaque_ = true;
    return true;
  }
  const bool noBody =
      (answer_ == Answer::kFront && pending_.front().head) || h.status == 204 || h.status == 304;
  if (noBody || (!h.chunked && h.hasContentLength && h.contentLength == 0)) {
    answerDone(ts, s.headEnd);
    return true;
  }
  if (answer_ == Answer::kFront && pending_.front().event &&
      (h.status >= 400 || pending_.front().summarise)) {
    const std::size_t limit = h.status >= 400 ? settings_.bodyHeadBytes : answerHeadBytes();
    if (charge(answerCharge_, headBuffer(h, limit))) {
      answerBody_ = TakeBuffer(headBuffer(h, limit));
      s.body.Start(h.coding, answerBody_.get(), limit);
      if (h.status < 400) {
        // A summarised answer is followed past its head, decoded, for its hits (answerDecoded).
        answerSeen_ = 0;
        followAnswer_ = true;
        if (h.coding != ContentCoding::kIdentity) {
          s.body.Follow(
              [](void* d, std::string_view bytes) { static_cast<EsDecoder*>(d)->answerDecoded(bytes); }, this,
              kMaxInflatedBytes);
        }
        answerRaw_ = h.coding == ContentCoding::kIdentity;
      }
    }
  }
  if (h.chunked) {
    s.phase = Phase::kChunkSize;
  } else if (h.hasContentLength) {
    s.phase = Phase::kBody;
    s.remaining = h.contentLength;
  } else {
    s.phase = Phase::kUntilClose;
  }
  return true;
}

void EsDecoder::detachRequest(bool complete) {
  req_.body.Finish();
  if (!pending_.empty() && pending_.back().event) {
    if (reqBody_) {
      finishRequestBody(complete);
    } else if (bodyStart_ != 0) {
      // A body that kept nothing leaves the text as the request line alone.
      std::string& b = pending_.back().event->Buffer();
      if (b.size() == bodyStart_) {
        b.pop_back();
      } else {
        RedactSecrets(b, bodyStart_);
      }
    }
  }
  releaseRequestBody();
  bodyStart_ = 0;
  keepBody_ = false;
  requestOpen_ = false;
}

void EsDecoder::finishRequestBody(bool complete) {
  Pending& p = pending_.back();
  EsQueryEvent& ev = *p.event;
  std::string& b = ev.Buffer();
  PadForJson(*reqBody_);
  const std::string_view body = *reqBody_;
  // A head that filled its bound may have been cut.
  const bool whole = complete && body.size() < settings_.bodyHeadBytes;
  const std::size_t base = b.size() - ev.Digest().size();
  const std::size_t start = b.size();
  bool cut = false;
  switch (p.kind) {
    case ShapeKind::kSearch:
      cut = AppendSearchShape(body, whole, b, base, kMaxShapeDigestBytes);
      break;
    case ShapeKind::kMsearch:
      cut = AppendMsearchShapes(body, whole, b, base, kMaxShapeDigestBytes);
      break;
    case ShapeKind::kSql:
    case ShapeKind::kQueryText:
      cut = AppendQueryTextDigest(p.kind, body, whole, b, base, kMaxShapeDigestBytes);
      break;
    case ShapeKind::kBulk: {
      if (!complete || (!bulkRaw_ && req_.body.FollowCut())) bulk_->MarkPartial();
      bulk_->Finish();
      cut = bulk_->AppendActions(b, base, kMaxShapeDigestBytes);
      ev.SetRows(bulk_->Items(), 0, 0);
      EsAnswerFacts facts;
      facts.rowsBounded = bulk_->Partial();
      ev.SetAnswerFacts(facts);
      break;
    }
    case ShapeKind::kNone:
      break;
  }
  ev.MoveTailToDigest(b.size() - start, cut);
  ev.SetQueryID(host::IDFromString(ev.Digest()));
  if (p.kind == ShapeKind::kBulk && ev.Database().empty()) {
    // The indices the items name: bulk traffic to the cluster-level endpoint has an index too.
    const std::size_t at = b.size();
    bulk_->AppendIndices(b, kMaxDatabaseBytes);
    ev.MoveTailToDatabase(b.size() - at);
  }
  const std::size_t text = ev.TextSize();
  if (keepBody_ && !body.empty() && settings_.textBytes > text + 1) {
    b.push_back('\n');
    const std::size_t from = b.size();
    b.append(body.substr(0, settings_.textBytes - text - 1));
    RedactSecrets(b, from);
  }
}

void EsDecoder::releaseRequestBody() {
  GiveBuffer(std::move(reqBody_));
  GiveBulkScanner(std::move(bulk_));
  bulkRaw_ = false;
}

void EsDecoder::readAnswer(EsQueryEvent& ev, ShapeKind kind) {
  std::string& body = *answerBody_;
  PadForJson(body);
  AnswerSummary a = ReadAnswer(body, scanning_ ? !scan_.HeadCut() : body.size() < answerHeadBytes());
  if (!a.read) return;
  if (scanning_) {
    // The scanner counted the hits of the whole answer (unless inflating it stopped short).
    a.hitsReturned = scan_.Hits();
    const bool whole = answerRaw_ || !rsp_.body.FollowCut();
    if (whole && kind != ShapeKind::kBulk && kind != ShapeKind::kMsearch) a.partial = false;
  }
  // A _bulk answer that reports no errors has no failed item past its head either.
  if (kind == ShapeKind::kBulk && !a.bulkErrors) a.partial = false;
  EsAnswerFacts facts = ev.AnswerFacts();
  facts.tookMs = a.tookMs;
  facts.failedItems = a.failedItems;
  facts.shardsFailed = a.shardsFailed;
  facts.timedOut = a.timedOut;
  facts.rowsBounded = facts.rowsBounded || a.partial;
  ev.SetAnswerFacts(facts);
  ev.SetRows(kind == ShapeKind::kBulk ? ev.AffectedRows() : a.changed, a.hitsReturned, a.hitsTotal);
  const std::string error = ErrorCode(status_, {}, a.Error());
  if (!error.empty()) ev.SetError(error);
  if (kind == ShapeKind::kBulk && a.failedItems > 0) {
    settings_.counters->AddBulkItemErrors(a.itemsRejected, a.itemsConflicted,
                                          a.failedItems - a.itemsRejected - a.itemsConflicted);
  }
}

void EsDecoder::countLost(bool gap, std::uint64_t n) {
  if (gap) {
    settings_.counters->AddLostToGap(n);
  } else {
    settings_.counters->AddLost(n);
  }
}

void EsDecoder::answerDone(capture::PacketTime ts, std::uint32_t endSeq) {
  const Answer a = answer_;
  answer_ = Answer::kNone;
  rsp_.body.Finish();
  if (a == Answer::kFront && !pending_.empty()) {
    // The request may still be sending its body (an early answer): the event is complete now.
    if (pending_.size() == 1 && requestOpen_) detachRequest(false);
    std::shared_ptr<EsQueryEvent> ev = std::move(pending_.front().event);
    const ShapeKind kind = pending_.front().kind;
    const bool summarise = pending_.front().summarise;
    pending_.erase(pending_.begin());
    if (ev) {
      ev->SetDuration(std::max(std::chrono::nanoseconds(0),
                               std::chrono::duration_cast<std::chrono::nanoseconds>(ts - ev->Timestamp())));
      ev->SetStatus(status_);
      ev->SetResponseBytes(endSeq - rsp_.msgSeq);
      if (status_ >= 400) {
        ev->SetError(ErrorCode(status_, answerBody_ ? ErrorTypeOf(*answerBody_) : std::string_view(), {}));
      } else if (answerBody_ && summarise) {
        readAnswer(*ev, kind);
      }
      send(std::move(ev));
    }
  }
  releaseAnswerBody();
  endAnswerFollow();
  status_ = 0;
}

void EsDecoder::endAnswerFollow() {
  followAnswer_ = false;
  answerRaw_ = false;
  scanning_ = false;
  answerSeen_ = 0;
}

void EsDecoder::send(std::shared_ptr<EsQueryEvent> ev) {
  const EsDecodeSettings& cfg = settings_;
  cfg.counters->AddDecoded();
  if (shared_->outbox) {
    shared_->outbox->Put(std::move(ev));
    return;
  }
  bool queued = false;
  if (cfg.events) {
    try {
      queued = cfg.events->TrySend(std::shared_ptr<query::QueryEvent>(std::move(ev)));
    } catch (const Panic&) {
      // The queue was closed at shutdown while this connection was still finishing.
    }
  }
  if (!queued) cfg.counters->AddDropped();
}

void EsDecoder::unparseable(Side& s, Chunk& c) {
  settings_.counters->AddUnparseable();
  if (s.request) {
    loseRequest(false);
  } else {
    loseResponse(false);
  }
  skip(c.len);
  c.len = 0;
}

void EsDecoder::skip(std::uint64_t bytes) {
  if (bytes > 0) settings_.counters->AddSkipped(bytes);
}

// ---- Losses.

void EsDecoder::loseRequest(bool gap) {
  const bool partialHead = req_.synced && req_.phase == Phase::kHead && req_.carry && !req_.carry->empty();
  req_.gapLost = gap;
  if (requestOpen_) {
    // Its answer may still come: the entry stays, without its event, so that the answer is skipped.
    pending_.back().event.reset();
    pending_.back().charge.Reset();
    detachRequest(false);
    countLost(gap);
  } else if (partialHead) {
    countLost(gap);
  }
  releaseCarry(req_);
  req_.body.Finish();
  req_.phase = Phase::kHead;
  req_.remaining = 0;
  req_.synced = false;
}

void EsDecoder::loseResponse(bool gap) {
  rsp_.gapLost = gap;
  // Which answers the lost bytes held is settled where the answers are picked up again (syncAt).
  answer_ = Answer::kNone;
  status_ = 0;
  releaseAnswerBody();
  endAnswerFollow();
  releaseCarry(rsp_);
  rsp_.body.Finish();
  rsp_.phase = Phase::kHead;
  rsp_.remaining = 0;
  rsp_.synced = false;
}

void EsDecoder::resetSide(Side& s) {
  dropStash(s, true);
  releaseCarry(s);
  s.body.Finish();
  s.phase = Phase::kHead;
  s.remaining = 0;
  s.synced = false;
  s.peerAckKnown = false;
  s.seenKnown = false;
  s.gapLost = false;
}

void EsDecoder::releaseCarry(Side& s) { GiveBuffer(std::move(s.carry)); }

void EsDecoder::releaseAnswerBody() {
  GiveBuffer(std::move(answerBody_));
  answerCharge_.Reset();
}

bool EsDecoder::charge(BudgetCharge& c, std::size_t bytes) {
  if (c.Take(*settings_.budget, bytes)) return true;
  settings_.counters->AddCutOverBudget();
  return false;
}

// ---- The factory.

tcp::TcpConnectionHandlerFactory NewEsDecodingHandlerFactory(EsDecodeSettings settings) {
  settings.bodyHeadBytes = std::clamp(settings.bodyHeadBytes, kMinBoundBytes, kMaxBoundBytes);
  settings.textBytes = std::clamp(settings.textBytes, kMinBoundBytes, kMaxBoundBytes);
  settings.answerHeadBytes = std::clamp(settings.answerHeadBytes, kMinBoundBytes, settings.bodyHeadBytes);
  if (!settings.counters) settings.counters = ProgramDecodeCounters();
  auto shared = std::make_shared<EsDecoderShared>();
  if (settings.events && settings.eventWindow > std::chrono::nanoseconds(0)) {
    shared->outbox = std::make_unique<EventOutbox>(settings.events, settings.counters, settings.eventWindow);
  }
  shared->settings = std::move(settings);
  return [shared = std::shared_ptr<const EsDecoderShared>(std::move(shared))]()
             -> std::unique_ptr<tcp::TcpConnectionHandler> { return std::make_unique<EsDecoder>(shared); };
}

tcp::TcpConnectionHandlerFactory NewEsDecodingHandlerFactory(std::shared_ptr<QueryEventQueue> events,
                                                             int bodyHeadSize, int maxTextLength) {
  EsDecodeSettings settings;
  settings.events = std::move(events);
  if (bodyHeadSize > 0) settings.bodyHeadBytes = static_cast<std::size_t>(bodyHeadSize);
  if (maxTextLength > 0) settings.textBytes = static_cast<std::size_t>(maxTextLength);
  return NewEsDecodingHandlerFactory(std::move(settings));
}

}  // namespace qv::es
