#pragma once
// The event log's line: one decoded exchange as one JSON object on one line.

#include <string>
#include <string_view>

#include "query/query_event.h"

namespace qv::exporter {

// The path of a request target with the query string's values left out ("/a/_search?q&size").
std::string PathWithoutValues(std::string_view target);

// The line of `e`, ending in a line break. Fields: ts (RFC 3339, microseconds, UTC; the request's first
// byte), client, server, verb, index, method, path, digest, query_id (decimal text), status, error
// (when there is one), latency_us, request_bytes, response_bytes, rows_sent, rows_examined,
// rows_affected, took_ms (when the answer gave it), user (when known), opaque_id (when sent) and, with
// `includeBody`, body: the head of the request body the decoder kept (secrets are never kept). Bytes
// that are not UTF-8 become U+FFFD.
std::string EventLine(const query::QueryEvent& e, bool includeBody);

}  // namespace qv::exporter
