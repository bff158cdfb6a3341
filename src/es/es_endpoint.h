#pragma once
// What an Elasticsearch request addresses, read from its method and target: the endpoint family (the
// event's verb), the index expression (its database) and the digest that names the request's family,
// the method and the path with indices, ids and values replaced by placeholders
// ("GET /{index}/_doc/{id}", "POST /{index}/_search"). The query string takes no part.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/http_head.h"

namespace qv::es {

// The longest digest written; a longer one is cut and marked truncated.
inline constexpr std::size_t kMaxDigestBytes = 512;
// The longest index expression kept as the event's database.
inline constexpr std::size_t kMaxDatabaseBytes = 1024;

// Endpoints are told apart by the HTTP method as much as by the path.
using http::HttpMethod;

std::string_view MethodName(HttpMethod method);

// The path of a request target split into its segments (views into the target).
class EsPath {
 public:
  static constexpr std::size_t kMaxSegments = 16;

  explicit EsPath(std::string_view target);

  std::size_t size() const { return count_; }
  std::string_view operator[](std::size_t i) const { return segments_[i]; }
  // More segments than kMaxSegments: the rest are not looked at.
  bool truncated() const { return truncated_; }
  // The request addresses indices: its first segment is an index expression, not an endpoint.
  bool indexLevel() const { return count_ > 0 && (segments_[0].front() != '_' || segments_[0] == "_all"); }

 private:
  std::string_view segments_[kMaxSegments];
  std::size_t count_ = 0;
  bool truncated_ = false;
};

// The endpoint family: "search", "msearch", "bulk", "index", "get", "mget", "update", "delete",
// "count", "scroll", "delete_by_query", "update_by_query", "sql", "esql", "eql", "async_search" (the
// polls and deletes of an async search; its submit is a "search"), "cat", "cluster", "nodes",
// "indices" or "other". The view is static.
std::string_view EndpointFamily(HttpMethod method, const EsPath& path);

// Appends the digest to `out`; true when it was cut short.
bool AppendDigest(HttpMethod method, const EsPath& path, std::string& out);

// Appends the index expression (percent-decoded, at most kMaxDatabaseBytes) to `out`; nothing for
// cluster-level endpoints.
void AppendDatabase(const EsPath& path, std::string& out);

// Whether a request of this endpoint family keeps its body in the event text: only bodies that are
// queries or documents do. Every other body (administration: users, watches, remote clusters,
// repositories, inference services) may carry credentials and is left out whole.
bool KeepsBody(std::string_view family);

}  // namespace qv::es
