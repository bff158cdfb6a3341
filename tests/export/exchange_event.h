/*
 * Builds real es::EsQueryEvent objects from a plain Exchange description. Export tests can then
 * vary one field at a time and keep the rest at shared defaults.
 */
#pragma once
// Decoded exchanges for the export tests: real EsQueryEvents filled the way the decoder fills them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "es/es_query_event.h"

namespace qv::exporter::testing {

// The defaults describe a search that succeeds with status 200; several tests assert on these
// exact numbers and strings.
struct Exchange {
  std::string_view verb = "search";  // static, as the decoder's endpoint families are
  std::string index = "logs-2026.12.17";
  std::string digest = "POST /{index}/_search";
  std::uint64_t queryId = 42;
  std::string client = "10.0.0.7:41000";
  std::string server = "10.0.0.5:9200";
  std::string user;
  // The q value in this request line is what the event line tests expect to be stripped from the
  // exported path.
  std::string text = "POST /logs-2026.12.17/_search?q=secret&size=5 HTTP/1.1\n{\"query\":{}}";
  int status = 200;
  std::string error;
  std::chrono::microseconds latency{1500};
  std::uint64_t requestBytes = 120;
  std::uint64_t responseBytes = 900;
  std::uint64_t sent = 5;
  std::uint64_t examined = 70;
  std::uint64_t affected = 0;
  // Tests set this to -1 to get an answer without a took time.
  std::int64_t tookMs = 1;
  std::string opaqueId;
  std::int64_t unixMicros = 1797494586123456;  // 2026-12-17T08:03:06.123456Z
};

inline std::shared_ptr<es::EsQueryEvent> MakeEvent(const Exchange& x) {
  auto ev = std::make_shared<es::EsQueryEvent>();
  // The text fields are appended to the event's one buffer in a fixed order, each followed by its
  // Mark call, as the decoder does. MarkApplicationName follows no append, and the request text
  // goes in last with no Mark.
  std::string& b = ev->Buffer();
  b += x.digest;
  ev->MarkDigest(false);
  b += x.index;
  ev->MarkDatabase();
  b += x.user;
  ev->MarkUser();
  ev->MarkApplicationName();
  b += x.client;
  ev->MarkOrigin();
  b += x.server;
  ev->MarkServer();
  b += x.text;
  ev->SetVerb(x.verb);
  ev->SetQueryID(x.queryId);
  ev->SetTimestamp(query::TimePoint(std::chrono::microseconds(x.unixMicros)));
  ev->SetDuration(x.latency);
  ev->SetStatus(x.status);
  // Error and opaque id are set only when non-empty, so a default Exchange yields an event without
  // them.
  if (!x.error.empty()) ev->SetError(x.error);
  ev->SetRequestBytes(x.requestBytes);
  ev->SetResponseBytes(x.responseBytes);
  ev->SetRows(x.affected, x.sent, x.examined);
  es::EsAnswerFacts facts;
  facts.tookMs = x.tookMs;
  ev->SetAnswerFacts(facts);
  if (!x.opaqueId.empty()) ev->SetOpaqueId(x.opaqueId);
  return ev;
}

}  // namespace qv::exporter::testing
