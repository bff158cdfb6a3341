#pragma once
// EsQueryEvent: the query event of one decoded HTTP exchange with an Elasticsearch server.
//
// The decoder fills it while the exchange goes on (on its connection's thread) and hands it over
// complete; from then on it is read-only and may be read from several tasks at once. Its texts live
// in one buffer (one allocation per event besides the event itself); the views it returns stay valid
// for as long as the event lives.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "query/http_exchange.h"
#include "query/query_event.h"
#include "query/tag.h"

namespace qv::es {

// What the answer told beyond the status, for the sample's internal fields.
struct EsAnswerFacts {
  std::int64_t tookMs = -1;        // the server's own time ("took"), -1 when not given
  std::uint64_t failedItems = 0;   // failed _bulk items or _msearch searches found
  std::uint64_t shardsFailed = 0;  // shards that failed
  bool timedOut = false;
  bool rowsBounded = false;  // rows or failed items were counted within a bound: lower bounds
};

class EsQueryEvent final : public query::QueryEvent,
                           public query::QueryEventInternal,
                           public query::HttpExchange {
 public:
  // Every event is a query: the sample filters pass only the actions "query" and "execute".
  static constexpr std::string_view kAction = "query";
  static constexpr std::string_view kOpaqueIdTag = "opaque_id";

  // ---- Filling (the decoder, before the event is handed over).

  // The buffer that holds the texts; Mark* record where each text ends, in this order: digest,
  // database, user, application name, origin, server; everything after the server is the text, which
  // grows as the request body arrives.
  std::string& Buffer() { return buf_; }
  void MarkDigest(bool truncated) {
    digestEnd_ = static_cast<std::uint32_t>(buf_.size());
    digestTruncated_ = truncated;
  }
  void MarkDatabase() { databaseEnd_ = static_cast<std::uint32_t>(buf_.size()); }
  void MarkUser() { userEnd_ = static_cast<std::uint32_t>(buf_.size()); }
  void MarkApplicationName() { appEnd_ = static_cast<std::uint32_t>(buf_.size()); }
  void MarkOrigin() { originEnd_ = static_cast<std::uint32_t>(buf_.size()); }
  void MarkServer() { serverEnd_ = static_cast<std::uint32_t>(buf_.size()); }
  // Bytes of text so far (the request line and the body head kept).
  std::size_t TextSize() const { return buf_.size() - serverEnd_; }
  // The last `n` bytes of the buffer (written after everything else) become the end of the digest.
  void MoveTailToDigest(std::size_t n, bool truncated) {
    moveTailTo(0, n);
    digestTruncated_ = digestTruncated_ || truncated;
  }
  // The same for the end of the database.
  void MoveTailToDatabase(std::size_t n) { moveTailTo(1, n); }

  void SetVerb(std::string_view staticVerb) { verb_ = staticVerb; }
  void SetQueryID(std::uint64_t id) { queryId_ = id; }
  void SetTimestamp(query::TimePoint ts) { ts_ = ts; }
  void SetDuration(std::chrono::nanoseconds d) { duration_ = d; }
  void SetError(std::string_view error) { error_.assign(error); }
  void SetRows(std::uint64_t affected, std::uint64_t sent, std::uint64_t examined) {
    affectedRows_ = affected;
    sentRows_ = sent;
    examinedRows_ = examined;
  }
  void SetAnswerFacts(const EsAnswerFacts& facts) { facts_ = facts; }
  void SetStatus(int status) { status_ = static_cast<std::uint16_t>(status); }
  void SetRequestBytes(std::uint64_t n) { requestBytes_ = n; }
  void SetResponseBytes(std::uint64_t n) { responseBytes_ = n; }
  const EsAnswerFacts& AnswerFacts() const { return facts_; }
  void SetOpaqueId(std::string_view value) {
    tag_ = query::Tag{std::string(kOpaqueIdTag), std::string(value)};
    hasTag_ = true;
  }

  // ---- query::Event
  std::string_view Action() const override { return kAction; }
  std::string_view Database() const override { return view(digestEnd_, databaseEnd_); }
  std::chrono::nanoseconds Duration() const override { return duration_; }
  // The exchange's error code (ErrorCode in error_code.h); empty on success.
  std::string_view Error() const override { return error_; }
  bool IsCursorOp() const override { return false; }
  std::string_view Origin() const override { return view(appEnd_, originEnd_); }
  std::uint64_t QueryID() const override { return queryId_; }
  std::span<const query::Tag> Tags() const override { return {&tag_, hasTag_ ? 1u : 0u}; }
  std::string_view Text() const override { return view(serverEnd_, static_cast<std::uint32_t>(buf_.size())); }
  bool TextIsEmpty() const override { return buf_.size() == serverEnd_; }
  query::TimePoint Timestamp() const override { return ts_; }
  std::string_view User() const override { return view(databaseEnd_, userEnd_); }
  std::uint32_t Warnings() const override { return 0; }

  // ---- query::QueryEvent
  std::uint64_t AffectedRows() const override { return affectedRows_; }
  std::string_view ApplicationName() const override { return view(userEnd_, appEnd_); }
  bool BadIndexFlag() const override { return false; }
  std::string_view ConnectionId() const override { return {}; }
  std::string_view Digest() const override { return view(0, digestEnd_); }
  bool DigestIsTruncated() const override { return digestTruncated_; }
  std::uint64_t ExaminedRows() const override { return examinedRows_; }
  bool IsBlacklisted() const override { return false; }
  std::chrono::nanoseconds LockTime() const override { return {}; }
  bool NoIndexFlag() const override { return false; }
  std::uint64_t SentRows() const override { return sentRows_; }
  bool SlowQueryFlag() const override { return false; }
  std::string_view TextEmptyReason() const override { return {}; }
  std::string_view Verb() const override { return verb_; }

  // ---- query::HttpExchange
  std::string_view Server() const override { return view(originEnd_, serverEnd_); }
  int Status() const override { return status_; }
  std::uint64_t RequestBytes() const override { return requestBytes_; }
  std::uint64_t ResponseBytes() const override { return responseBytes_; }
  std::int64_t TookMs() const override { return facts_.tookMs; }
  std::string_view OpaqueId() const override {
    return hasTag_ ? std::string_view(tag_.Value) : std::string_view();
  }

  // ---- query::QueryEventInternal: "took_ms" (beside the sample's wire latency), "failed_items",
  // "shards_failed", "timed_out" and "rows_bounded", each only when it says something.
  std::map<std::string, std::string> Internal() const override {
    std::map<std::string, std::string> m;
    if (facts_.tookMs >= 0) m.emplace("took_ms", std::to_string(facts_.tookMs));
    if (facts_.failedItems > 0) m.emplace("failed_items", std::to_string(facts_.failedItems));
    if (facts_.shardsFailed > 0) m.emplace("shards_failed", std::to_string(facts_.shardsFailed));
    if (facts_.timedOut) m.emplace("timed_out", "true");
    if (facts_.rowsBounded) m.emplace("rows_bounded", "true");
    return m;
  }

 private:
  std::string_view view(std::uint32_t from, std::uint32_t to) const {
    return std::string_view(buf_).substr(from, to - from);
  }

  std::string buf_;
  // Rotates the last `n` bytes to the end of part `part` (0 the digest, 1 the database, ... in the order
  // of the Mark* calls) and moves the ends of that part and of every part after it.
  void moveTailTo(std::size_t part, std::size_t n) {
    const std::array<std::uint32_t*, 6> ends = {&digestEnd_, &databaseEnd_, &userEnd_,
                                                &appEnd_,    &originEnd_,   &serverEnd_};
    std::rotate(buf_.begin() + *ends[part], buf_.end() - static_cast<std::ptrdiff_t>(n), buf_.end());
    for (std::size_t i = part; i < ends.size(); ++i) *ends[i] += static_cast<std::uint32_t>(n);
  }

  std::uint32_t digestEnd_ = 0;
  std::uint32_t databaseEnd_ = 0;
  std::uint32_t userEnd_ = 0;
  std::uint32_t appEnd_ = 0;
  std::uint32_t originEnd_ = 0;
  std::uint32_t serverEnd_ = 0;
  bool digestTruncated_ = false;
  bool hasTag_ = false;
  std::string_view verb_;
  std::uint64_t queryId_ = 0;
  query::TimePoint ts_{};
  std::chrono::nanoseconds duration_{0};
  std::uint64_t affectedRows_ = 0;
  std::uint64_t sentRows_ = 0;
  std::uint64_t examinedRows_ = 0;
  std::uint64_t requestBytes_ = 0;
  std::uint64_t responseBytes_ = 0;
  std::uint16_t status_ = 0;
  EsAnswerFacts facts_;
  std::string error_;
  query::Tag tag_;
};

}  // namespace qv::es
