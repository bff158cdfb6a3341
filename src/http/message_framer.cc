#include "http/message_framer.h"

#include <algorithm>

namespace qv::http {

namespace {

// While a direction looks for a message start, this many segments wait for a start that arrived late.
constexpr std::size_t kHuntStashSegments = 2;
constexpr std::size_t kMaxChunkLineBytes = 1024;
// An acknowledgement further ahead of the bytes captured than this is not believed (a stray number).
constexpr std::uint32_t kMaxAckGap = 1u << 30;

std::string_view asText(const std::uint8_t* data, std::size_t len) {
  return {reinterpret_cast<const char*>(data), len};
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

}  // namespace

BodyFraming RequestBodyFraming(const HttpHead& h) {
  if (h.chunked) return BodyFraming::kChunked;
  return h.hasContentLength && h.contentLength > 0 ? BodyFraming::kLength : BodyFraming::kNone;
}

BodyFraming ResponseBodyFraming(const HttpHead& h, bool answersHead) {
  if (answersHead || h.status < 200 || h.status == 204 || h.status == 304) return BodyFraming::kNone;
  if (h.chunked) return BodyFraming::kChunked;
  if (h.hasContentLength) return h.contentLength > 0 ? BodyFraming::kLength : BodyFraming::kNone;
  return BodyFraming::kUntilClose;
}

std::size_t MessageFramer::RetainedBytes() const {
  std::size_t n = 0;
  if (carry_) n += carry_->capacity();
  if (stash_) n += sizeof(Stash) + stash_->bytes->capacity();
  return n;
}

void MessageFramer::Segment(const Stretch& c) {
  accept(c);
  // After the segment is read: a hole it closes off lies below what was captured before it.
  noteSeen(c.seq + c.len);
}

void MessageFramer::PayloadLost() {
  const bool midMessage = synced_ && (phase_ != Phase::kHead || (carry_ && !carry_->empty()));
  if (!request_ && synced_ && phase_ == Phase::kUntilClose && !stash_) {
    // The close is how this body ends.
    messageDone(lastTs_, nextSeq_);
    return;
  }
  if (!stash_ && !midMessage) return;
  // The signal comes at turns and closes too: only bytes waiting behind a gap make it the capture's loss.
  lose(stash_ != nullptr);
  // What waited behind the lost bytes is worth reading only from a message start on.
  drainStash();
}

void MessageFramer::Reset() {
  dropStash(true);
  releaseCarry();
  phase_ = Phase::kHead;
  remaining_ = 0;
  synced_ = false;
  peerAckKnown_ = false;
  seenKnown_ = false;
  gapLost_ = false;
  opaque_ = false;
}

void MessageFramer::ReadBody(BodyFraming framing, std::uint64_t contentLength) {
  switch (framing) {
    case BodyFraming::kNone:
      break;
    case BodyFraming::kLength:
      phase_ = Phase::kBody;
      remaining_ = contentLength;
      break;
    case BodyFraming::kChunked:
      phase_ = Phase::kChunkSize;
      remaining_ = 0;
      break;
    case BodyFraming::kUntilClose:
      phase_ = Phase::kUntilClose;
      break;
  }
}

// ---- Sequence continuity.

void MessageFramer::noteSeen(std::uint32_t end) {
  if (!seenKnown_) {
    seenEnd_ = dataEnd_ = end;
    seenKnown_ = true;
    return;
  }
  if (SeqDiff(end, seenEnd_) > 0) seenEnd_ = end;
  if (SeqDiff(end, dataEnd_) > 0) dataEnd_ = end;
}

void MessageFramer::countHole(std::uint32_t upTo) {
  // Bytes past the last one captured are counted by the acknowledgements themselves (PeerAck).
  if (!seenKnown_) return;
  if (SeqDiff(upTo, dataEnd_) > 0) upTo = dataEnd_;
  const std::int32_t hole = SeqDiff(upTo, nextSeq_);
  if (hole > 0 && static_cast<std::uint32_t>(hole) < kMaxAckGap) {
    listener_.OnUncaptured(static_cast<std::uint32_t>(hole));
  }
}

void MessageFramer::PeerAck(std::uint32_t ack) {
  if (seenKnown_) {
    const std::int32_t unseen = SeqDiff(ack, seenEnd_);
    if (unseen > 0 && static_cast<std::uint32_t>(unseen) < kMaxAckGap) {
      listener_.OnUncaptured(static_cast<std::uint32_t>(unseen));
      seenEnd_ = ack;
      // A message of this direction already lost (the end-of-response signal comes before the
      // acknowledgement that tells why) was lost to the capture.
      if (!synced_) gapLost_ = true;
    }
  }
  if (!peerAckKnown_ || SeqDiff(ack, peerAck_) > 0) {
    peerAck_ = ack;
    peerAckKnown_ = true;
  }
  if (!stash_) return;
  if (synced_) {
    // The peer has bytes that never reached us: the gap before the stash will not be filled.
    if (SeqDiff(ack, nextSeq_) > 0) {
      const std::uint32_t first = stash_->entries[0].seq;
      countHole(SeqDiff(ack, first) < 0 ? ack : first);
      lose(true);
      drainStash();
    }
  } else if (SeqDiff(ack, stash_->entries[0].seq) > 0) {
    // Whatever started the stashed segments' message has reached the peer, not us.
    dropStash(true);
  }
}

bool MessageFramer::looksLikeStart(const std::uint8_t* data, std::size_t len) const {
  const std::string_view text = asText(data, len);
  return request_ ? LooksLikeRequestStart(text) : LooksLikeResponseStart(text);
}

void MessageFramer::accept(const Stretch& c) {
  if (!synced_) {
    if (c.segmentStart && looksLikeStart(c.data, c.len)) {
      syncAt(c.seq);
      // Stashed segments before this start belong to a message that is lost anyway.
      while (stash_ && stash_->count > 0 && SeqDiff(stash_->entries[0].seq, c.seq) < 0) {
        skip(stash_->entries[0].len);
        std::move(stash_->entries + 1, stash_->entries + stash_->count, stash_->entries);
        --stash_->count;
      }
      consumeInOrder(c);
      drainStash();
      return;
    }
    if (request_ && c.segmentStart && c.len >= 3 && c.data[0] == 0x16 && c.data[1] == 0x03 &&
        c.data[2] <= 0x04) {
      listener_.OnTlsRecord();
      return;
    }
    // Kept a little while: the start of its message may arrive after it.
    if (roomInStash(c.len)) {
      stashChunk(c);
    } else {
      skip(c.len);
    }
    return;
  }
  const std::int32_t d = SeqDiff(c.seq, nextSeq_);
  if (d < 0) {
    // Partly or wholly seen before: only bytes past nextSeq_ are new.
    const std::uint32_t seen = static_cast<std::uint32_t>(-static_cast<std::int64_t>(d));
    if (seen >= c.len) return;
    consumeInOrder(Stretch{c.data + seen, c.len - seen, nextSeq_, c.ack, c.ts, false});
    drainStash();
    return;
  }
  if (d > 0) {
    const bool final = peerAckKnown_ && SeqDiff(peerAck_, nextSeq_) > 0;
    if (!final && roomInStash(c.len)) {
      stashChunk(c);
      return;
    }
    // The gap will not be filled (the peer has its bytes) or not in time (the stash is full).
    if (final) {
      std::uint32_t upTo = SeqDiff(peerAck_, c.seq) < 0 ? peerAck_ : c.seq;
      if (stash_ && stash_->count > 0 && SeqDiff(stash_->entries[0].seq, upTo) < 0)
        upTo = stash_->entries[0].seq;
      countHole(upTo);
    }
    lose(true);
    drainStash();
    accept(c);
    return;
  }
  consumeInOrder(c);
  drainStash();
}

void MessageFramer::syncAt(std::uint32_t seq) {
  synced_ = true;
  nextSeq_ = seq;
  phase_ = Phase::kHead;
  remaining_ = 0;
  const bool gap = gapLost_;
  gapLost_ = false;
  listener_.OnSync(*this, seq, gap);
}

void MessageFramer::consumeInOrder(const Stretch& c) {
  nextSeq_ = c.seq + c.len;
  lastTs_ = c.ts;
  parse(c);
}

bool MessageFramer::roomInStash(std::uint32_t len) {
  const std::size_t maxCount = synced_ ? kMaxStashSegments : kHuntStashSegments;
  if (!stash_) {
    if (len > kMaxStashBytes) return false;
    // Charged at its bound: a stash grows to it while the gap lasts.
    BudgetCharge c;
    if (!listener_.Charge(c, kMaxStashBytes)) return false;
    stash_ = std::make_unique<Stash>();
    stash_->bytes = TakeBuffer();
    stash_->charge = std::move(c);
    return true;
  }
  std::size_t live = 0;
  for (std::size_t i = 0; i < stash_->count; ++i) live += stash_->entries[i].len;
  return stash_->count < maxCount && live + len <= kMaxStashBytes;
}

void MessageFramer::stashChunk(const Stretch& c) {
  Stash& st = *stash_;
  std::size_t pos = 0;
  while (pos < st.count && SeqDiff(st.entries[pos].seq, c.seq) < 0) ++pos;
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

void MessageFramer::dropStash(bool skipped) {
  if (!stash_) return;
  if (skipped) {
    for (std::size_t i = 0; i < stash_->count; ++i) skip(stash_->entries[i].len);
  }
  GiveBuffer(std::move(stash_->bytes));
  stash_.reset();
}

void MessageFramer::drainStash() {
  while (stash_ && stash_->count > 0) {
    Stash& st = *stash_;
    const Stash::Entry e = st.entries[0];
    const std::uint8_t* data = reinterpret_cast<const std::uint8_t*>(st.bytes->data()) + e.offset;
    if (!synced_) {
      if (!looksLikeStart(data, e.len)) {
        std::move(st.entries + 1, st.entries + st.count, st.entries);
        --st.count;
        skip(e.len);
        continue;
      }
      syncAt(e.seq);
    }
    const std::int32_t d = SeqDiff(e.seq, nextSeq_);
    if (d > 0) break;
    // Taken out before it is read; its bytes stay where they are until the stash is empty.
    std::move(st.entries + 1, st.entries + st.count, st.entries);
    --st.count;
    const std::uint32_t seen = static_cast<std::uint32_t>(-static_cast<std::int64_t>(d));
    if (seen < e.len) {
      consumeInOrder(Stretch{data + seen, e.len - seen, e.seq + seen, e.ack, e.ts, seen == 0});
    }
  }
  if (stash_ && stash_->count == 0) dropStash(false);
}

// ---- The HTTP parser.

void MessageFramer::parse(Stretch c) {
  if (opaque_) {
    skip(c.len);
    return;
  }
  while (c.len > 0 && synced_ && !opaque_) {
    switch (phase_) {
      case Phase::kHead:
        if (!parseHead(c)) return;
        break;
      case Phase::kBody: {
        const std::uint64_t n = std::min<std::uint64_t>(remaining_, c.len);
        bodyBytes(c, n);
        remaining_ -= n;
        if (remaining_ == 0) messageDone(c.ts, c.seq);
        break;
      }
      case Phase::kChunkSize:
        if (!parseChunkLine(c)) return;
        break;
      case Phase::kChunkData: {
        const std::uint64_t n = std::min<std::uint64_t>(remaining_, c.len);
        bodyBytes(c, n);
        remaining_ -= n;
        if (remaining_ == 0) {
          phase_ = Phase::kChunkDataEnd;
          remaining_ = 2;
        }
        break;
      }
      case Phase::kChunkDataEnd: {
        const char b = static_cast<char>(*c.data);
        if (b == '\r' && remaining_ == 2) {
          remaining_ = 1;
        } else if (b == '\n') {
          phase_ = Phase::kChunkSize;
        } else {
          unparseable(c);
          return;
        }
        c.Advance(1);
        break;
      }
      case Phase::kTrailer:
        if (!parseTrailer(c)) return;
        break;
      case Phase::kUntilClose:
        bodyBytes(c, c.len);
        break;
    }
  }
  if (c.len > 0) skip(c.len);
}

void MessageFramer::bodyBytes(Stretch& c, std::uint64_t n) {
  const std::uint32_t k = static_cast<std::uint32_t>(n);
  listener_.OnBody(*this, asText(c.data, k));
  c.Advance(k);
}

// In place when the piece lies whole in the stretch, else in the carry buffer. On kDone `piece` views
// the piece (valid until the carry is released) and the stretch has moved past it; on kMore the
// stretch was taken into the carry.
MessageFramer::Gather MessageFramer::gather(PooledBuffer& carry, Stretch& c, std::size_t max,
                                            EndFinder findEnd, std::string_view& piece) {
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

bool MessageFramer::parseHead(Stretch& c) {
  if (!carry_ || carry_->empty()) {
    // Line ends between messages are tolerated.
    while (c.len > 0 && (*c.data == '\r' || *c.data == '\n')) c.Advance(1);
    if (c.len == 0) return false;
    msgSeq_ = c.seq;
    msgAck_ = c.ack;
    msgTs_ = c.ts;
  }
  std::string_view piece;
  switch (gather(carry_, c, kMaxHeadBytes, FindHeadEnd, piece)) {
    case Gather::kMore:
      return false;
    case Gather::kTooLong:
      unparseable(c);
      return false;
    case Gather::kDone:
      break;
  }
  headEnd_ = c.seq;
  const bool ok = listener_.OnHead(*this, piece, c.ts);
  releaseCarry();
  if (!ok) {
    unparseable(c);
    return false;
  }
  return true;
}

bool MessageFramer::parseChunkLine(Stretch& c) {
  std::string_view piece;
  switch (gather(carry_, c, kMaxChunkLineBytes, lineEnd, piece)) {
    case Gather::kMore:
      return false;
    case Gather::kTooLong:
      unparseable(c);
      return false;
    case Gather::kDone:
      break;
  }
  std::uint64_t size = 0;
  const bool ok = parseChunkSize(piece, size);
  releaseCarry();
  if (!ok) {
    unparseable(c);
    return false;
  }
  if (size == 0) {
    phase_ = Phase::kTrailer;
  } else {
    phase_ = Phase::kChunkData;
    remaining_ = size;
  }
  return true;
}

bool MessageFramer::parseTrailer(Stretch& c) {
  std::string_view piece;
  switch (gather(carry_, c, kMaxHeadBytes, trailerEnd, piece)) {
    case Gather::kMore:
      return false;
    case Gather::kTooLong:
      unparseable(c);
      return false;
    case Gather::kDone:
      break;
  }
  releaseCarry();
  messageDone(c.ts, c.seq);
  return true;
}

void MessageFramer::messageDone(capture::PacketTime ts, std::uint32_t endSeq) {
  phase_ = Phase::kHead;
  remaining_ = 0;
  listener_.OnMessageEnd(*this, ts, endSeq);
}

void MessageFramer::unparseable(Stretch& c) {
  listener_.OnUnparseable();
  lose(false);
  skip(c.len);
  c.len = 0;
}

void MessageFramer::skip(std::uint64_t bytes) {
  if (bytes > 0) listener_.OnSkipped(bytes);
}

// ---- Losses.

void MessageFramer::lose(bool gap) {
  const bool partialHead = synced_ && phase_ == Phase::kHead && carry_ && !carry_->empty();
  gapLost_ = gap;
  listener_.OnLost(*this, gap, partialHead);
  releaseCarry();
  phase_ = Phase::kHead;
  remaining_ = 0;
  synced_ = false;
}

}  // namespace qv::http
