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

constexpr std::size_t kMaxUserAgentBytes = 256;
constexpr std::size_t kMaxOpaqueIdBytes = 256;
constexpr std::size_t kMaxUserBytes = 256;
constexpr std::size_t kMinBoundBytes = 1024;
constexpr std::size_t kMaxBoundBytes = 16 * 1024 * 1024;
// The most bytes a compressed body is inflated to past its kept head (a _bulk body for its item count,
// an answer for its hits).
constexpr std::uint64_t kMaxInflatedBytes = 100ull * 1024 * 1024;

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

// The room a kept body head of at most `limit` bytes is likely to need, with the JSON reader's padding:
// one allocation at most while the head is read, none when the pooled buffer is large enough.
std::size_t headBuffer(const http::HttpHead& h, std::size_t limit) {
  std::size_t expect = limit;
  if (h.coding == http::ContentCoding::kIdentity && h.hasContentLength) {
    expect = static_cast<std::size_t>(std::min<std::uint64_t>(h.contentLength, limit));
  }
  return expect + kJsonPadding;
}

}  // namespace

EsDecoder::EsDecoder(std::shared_ptr<const EsDecoderShared> shared)
    : shared_(std::move(shared)), settings_(shared_->settings), req_(true, *this), rsp_(false, *this) {
  shared_->handlers.fetch_add(1, std::memory_order_relaxed);
}

EsDecoder::~EsDecoder() {
  req_.Reset();
  rsp_.Reset();
  reqBodyHead_.Finish();
  rspBodyHead_.Finish();
  releaseAnswerBody();
  releaseRequestBody();
  if (shared_->handlers.fetch_sub(1, std::memory_order_acq_rel) == 1 && shared_->outbox)
    shared_->outbox->Flush();
}

std::size_t EsDecoder::RetainedBytes() const {
  std::size_t n = req_.RetainedBytes() + rsp_.RetainedBytes();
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
    req_.PayloadLost();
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
    rsp_.PayloadLost();
    return tcp::DecoderResponse::DecoderDone;
  }
  onSegments(rsp_, reader);
  // A give-up after a response would keep segments buffered: never answered there.
  return tcp::DecoderResponse::DecoderDone;
}

void EsDecoder::OnClear() {
  const bool gap = req_.GapLost() || rsp_.GapLost();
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
  req_.Reset();
  rsp_.Reset();
  reqBodyHead_.Finish();
  rspBodyHead_.Finish();
  giveUp_ = false;
}

tcp::DecoderResponse EsDecoder::onSegments(http::MessageFramer& s, tcp::TcpReader* reader) {
  http::MessageFramer& other = s.Request() ? rsp_ : req_;
  // The sniffer hands over one segment at a time; a reader over several is read segment by segment,
  // which the sequence numbers put in order.
  for (const capture::TcpPacket& p : reader->Packets()) {
    if (p.Payload.empty()) continue;
    other.PeerAck(p.AckSeq);
    s.Segment(http::Stretch{p.Payload.data(), static_cast<std::uint32_t>(p.Payload.size()), p.Seq, p.AckSeq,
                            p.Timestamp, true});
    if (giveUp_) return tcp::DecoderResponse::DecoderGiveUp;
  }
  return tcp::DecoderResponse::DecoderDone;
}

// ---- What the framers report.

void EsDecoder::OnSync(http::MessageFramer& s, std::uint32_t seq, bool gap) {
  if (s.Request()) return;
  // Answers are read again from `seq` on. A request sent before the client had received every server
  // byte up to here may have had its answer before it, unseen: which answer is which is unknown.
  std::size_t drop = 0;
  while (drop < pending_.size() && http::SeqDiff(seq, pending_[drop].ack) > 0) ++drop;
  if (drop == 0) return;
  if (requestOpen_ && drop == pending_.size()) detachRequest(false);
  for (std::size_t i = 0; i < drop; ++i) {
    if (pending_[i].event) countLost(gap);
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(drop));
}

void EsDecoder::OnBody(http::MessageFramer& s, std::string_view bytes) {
  if (!s.Request() && answer_ == Answer::kOrphan) skip(bytes.size());
  if (s.Request() && bulkRaw_) bulk_->Feed(bytes);
  bodyHead(s).Feed({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  if (!s.Request() && answerRaw_ && followAnswer_) answerDecoded(bytes);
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
    http::PooledBuffer compact = http::TakeBoundedBuffer(limit + kJsonPadding, limit + kJsonPadding);
    scan_.Reset();
    scan_.Feed(*answerBody_, *compact, limit);
    http::GiveBuffer(std::move(answerBody_));
    answerBody_ = std::move(compact);
    scanning_ = true;
    bytes.remove_prefix(static_cast<std::size_t>(limit - std::min<std::uint64_t>(before, limit)));
  }
  scan_.Feed(bytes, *answerBody_, limit);
}

void EsDecoder::OnMessageEnd(http::MessageFramer& s, capture::PacketTime ts, std::uint32_t endSeq) {
  bodyHead(s).Finish();
  if (s.Request()) {
    if (!pending_.empty() && pending_.back().event) {
      pending_.back().event->SetRequestBytes(endSeq - s.MessageSeq());
    }
    if (requestOpen_) detachRequest(true);
  } else {
    answerDone(ts, endSeq);
  }
}

bool EsDecoder::OnHead(http::MessageFramer& s, std::string_view head, capture::PacketTime ts) {
  return s.Request() ? onRequestHead(s, head) : onResponseHead(s, head, ts);
}

bool EsDecoder::onRequestHead(http::MessageFramer& s, std::string_view text) {
  http::HttpHead h;
  if (!http::ParseRequestHead(text, h)) return false;
  const EsDecodeSettings& cfg = settings_;
  makeRoomForRequest();

  auto ev = std::make_shared<EsQueryEvent>();
  std::string& b = ev->Buffer();
  const EsPath path(h.target);
  const std::string_view family = EndpointFamily(h.method, path);
  const bool keep = KeepsBody(family);
  const ShapeKind shapeKind = ShapeKindOf(path);
  const http::BodyFraming framing = http::RequestBodyFraming(h);
  const bool hasBody = framing != http::BodyFraming::kNone;
  // Past the budget the body is framed but not kept: the event has the request line alone.
  http::BudgetCharge bodyCharge;
  const bool overBudget = hasBody && (keep || shapeKind != ShapeKind::kNone) &&
                          !charge(bodyCharge, headBuffer(h, cfg.bodyHeadBytes));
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
  ev->SetTimestamp(s.MessageTime());
  const std::string_view opaqueId = stableOpaqueId(h.opaqueId);
  if (!opaqueId.empty()) ev->SetOpaqueId(opaqueId.substr(0, kMaxOpaqueIdBytes));
  ev->SetRequestBytes(s.HeadEnd() - s.MessageSeq());

  if (hasBody) {
    requestOpen_ = true;
    const std::size_t text = ev->TextSize();
    if (kind != ShapeKind::kNone) {
      // Kept apart from the text: the shape wants the head of the body up to its own bound.
      reqBody_ = http::TakeBuffer(headBuffer(h, cfg.bodyHeadBytes));
      reqBodyHead_.Start(h.coding, reqBody_.get(), cfg.bodyHeadBytes);
      if (kind == ShapeKind::kBulk) {
        bulk_ = TakeBulkScanner();
        bulkRaw_ = h.coding == http::ContentCoding::kIdentity;
        // A compressed body is counted over all it inflates to, not only over the kept head.
        if (!bulkRaw_) reqBodyHead_.Follow(feedBulk, bulk_.get(), kMaxInflatedBytes);
      }
    } else if (keep && !overBudget && cfg.textBytes > text + 1) {
      b.push_back('\n');
      bodyStart_ = static_cast<std::uint32_t>(b.size());
      reqBodyHead_.Start(h.coding, &b, std::min(cfg.bodyHeadBytes, cfg.textBytes - text - 1));
    }
    keepBody_ = keep;
    s.ReadBody(framing, h.contentLength);
  }
  const bool summarise = kind != ShapeKind::kNone || AnswerCarriesHits(path);
  pending_.push_back(Pending{std::move(ev), s.MessageSeq(), s.MessageAck(), h.method == HttpMethod::kHead,
                             kind, std::move(bodyCharge), summarise});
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

bool EsDecoder::onResponseHead(http::MessageFramer& s, std::string_view text, capture::PacketTime ts) {
  http::HttpHead h;
  if (!http::ParseResponseHead(text, h)) return false;
  if (http::IsInterim(h)) return true;  // the final answer follows

  // The answer belongs to the oldest waiting request, if the server had seen that request begin.
  if (!pending_.empty() && http::SeqDiff(s.MessageAck(), pending_.front().startSeq) > 0) {
    answer_ = Answer::kFront;
  } else {
    answer_ = Answer::kOrphan;
    countLost(false);
  }
  status_ = h.status;
  if (h.status == 101) {
    // The connection now speaks another protocol.
    answerDone(ts, s.HeadEnd());
    req_.SwitchProtocols();
    rsp_.SwitchProtocols();
    return true;
  }
  const http::BodyFraming framing =
      http::ResponseBodyFraming(h, answer_ == Answer::kFront && pending_.front().head);
  if (framing == http::BodyFraming::kNone) {
    answerDone(ts, s.HeadEnd());
    return true;
  }
  if (answer_ == Answer::kFront && pending_.front().event &&
      (h.status >= 400 || pending_.front().summarise)) {
    const std::size_t limit = h.status >= 400 ? settings_.bodyHeadBytes : answerHeadBytes();
    if (charge(answerCharge_, headBuffer(h, limit))) {
      answerBody_ = http::TakeBuffer(headBuffer(h, limit));
      rspBodyHead_.Start(h.coding, answerBody_.get(), limit);
      if (h.status < 400) {
        // A summarised answer is followed past its head, decoded, for its hits (answerDecoded).
        answerSeen_ = 0;
        followAnswer_ = true;
        if (h.coding != http::ContentCoding::kIdentity) {
          rspBodyHead_.Follow(
              [](void* d, std::string_view bytes) { static_cast<EsDecoder*>(d)->answerDecoded(bytes); }, this,
              kMaxInflatedBytes);
        }
        answerRaw_ = h.coding == http::ContentCoding::kIdentity;
      }
    }
  }
  s.ReadBody(framing, h.contentLength);
  return true;
}

void EsDecoder::detachRequest(bool complete) {
  reqBodyHead_.Finish();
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
      if (!complete || (!bulkRaw_ && reqBodyHead_.FollowCut())) bulk_->MarkPartial();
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
  http::GiveBuffer(std::move(reqBody_));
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
    const bool whole = answerRaw_ || !rspBodyHead_.FollowCut();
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
  rspBodyHead_.Finish();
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
      ev->SetResponseBytes(endSeq - rsp_.MessageSeq());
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

void EsDecoder::skip(std::uint64_t bytes) {
  if (bytes > 0) settings_.counters->AddSkipped(bytes);
}

// ---- Losses.

void EsDecoder::OnLost(http::MessageFramer& s, bool gap, bool partialHead) {
  if (!s.Request()) {
    loseResponse();
    return;
  }
  if (requestOpen_) {
    // Its answer may still come: the entry stays, without its event, so that the answer is skipped.
    pending_.back().event.reset();
    pending_.back().charge.Reset();
    detachRequest(false);
    countLost(gap);
  } else if (partialHead) {
    countLost(gap);
  }
  reqBodyHead_.Finish();
}

void EsDecoder::loseResponse() {
  // Which answers the lost bytes held is settled where the answers are picked up again (OnSync).
  answer_ = Answer::kNone;
  status_ = 0;
  releaseAnswerBody();
  endAnswerFollow();
  rspBodyHead_.Finish();
}

void EsDecoder::releaseAnswerBody() {
  http::GiveBuffer(std::move(answerBody_));
  answerCharge_.Reset();
}

bool EsDecoder::charge(http::BudgetCharge& c, std::size_t bytes) {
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
