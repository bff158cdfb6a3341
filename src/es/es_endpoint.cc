/*
 * Turns a request target into its path segments, and those into an endpoint family, a digest where
 * names and ids become placeholders, a database name decoded from the first segment, and whether a
 * family's body is kept. EsPath's constructor drops an absolute form's scheme and authority, the
 * query and the fragment, then splits on '/'. EndpointFamily and AppendDigest both take the first
 * segment starting with '_' as the endpoint. idFollows tells the digest which later segment is an
 * id. Word lookups are linear, case-sensitive scans of fixed tables, and every Append function
 * adds to the end of the caller's string.
 */
#include "es/es_endpoint.h"

#include <algorithm>
#include <array>

namespace qv::es {

namespace {

// Exact comparison only, so "_Doc" or "Search" matches nothing and falls through to "other" or
// "{name}".
template <std::size_t N>
bool oneOf(std::string_view s, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// Index administration endpoints: the "indices" family.
constexpr std::array<std::string_view, 32> kIndexAdmin = {"_alias",
                                                          "_aliases",
                                                          "_mapping",
                                                          "_mappings",
                                                          "_settings",
                                                          "_template",
                                                          "_index_template",
                                                          "_component_template",
                                                          "_stats",
                                                          "_refresh",
                                                          "_flush",
                                                          "_forcemerge",
                                                          "_cache",
                                                          "_segments",
                                                          "_recovery",
                                                          "_resolve",
                                                          "_data_stream",
                                                          "_analyze",
                                                          "_shard_stores",
                                                          "_rollover",
                                                          "_open",
                                                          "_close",
                                                          "_shrink",
                                                          "_split",
                                                          "_clone",
                                                          "_freeze",
                                                          "_unfreeze",
                                                          "_block",
                                                          "_upgrade",
                                                          "_disk_usage",
                                                          "_field_usage_stats",
                                                          "_reload_search_analyzers"};

// Endpoints followed by a document id.
constexpr std::array<std::string_view, 6> kDocEndpoints = {"_doc",    "_create",  "_update",
                                                           "_source", "_explain", "_termvectors"};

// Words of the server's APIs that may follow an endpoint and are kept in a digest; any other segment
// there is a name or a value.
constexpr std::array<std::string_view, 49> kApiWords = {"health",
                                                        "state",
                                                        "stats",
                                                        "settings",
                                                        "indices",
                                                        "nodes",
                                                        "shards",
                                                        "aliases",
                                                        "count",
                                                        "allocation",
                                                        "thread_pool",
                                                        "master",
                                                        "segments",
                                                        "recovery",
                                                        "pending_tasks",
                                                        "templates",
                                                        "plugins",
                                                        "fielddata",
                                                        "repositories",
                                                        "snapshots",
                                                        "tasks",
                                                        "nodeattrs",
                                                        "info",
                                                        "hot_threads",
                                                        "usage",
                                                        "reroute",
                                                        "pipeline",
                                                        "scroll",
                                                        "template",
                                                        "field",
                                                        "query",
                                                        "explain",
                                                        "user",
                                                        "role",
                                                        "role_mapping",
                                                        "api_key",
                                                        "privilege",
                                                        "help",
                                                        "voting_config_exclusions",
                                                        "remote",
                                                        "decommission",
                                                        "simulate",
                                                        "processor",
                                                        "component_templates",
                                                        "status",
                                                        "async",
                                                        "translate",
                                                        "close",
                                                        "search"};

bool startsWithUnderscore(std::string_view s) { return !s.empty() && s.front() == '_'; }

// Gives -1 for a non-hex character, so a caller can test both digits of a percent escape before
// using either one.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the segment after the endpoint word at `i` is an id (of a document, a scroll, an async search).
bool idFollows(const EsPath& path, std::size_t i) {
  const std::string_view seg = path[i];
  if (oneOf(seg, kDocEndpoints) || seg == "scroll" || seg == "_async_search") return true;
  const std::string_view prev = i > 0 ? path[i - 1] : std::string_view();
  return (seg == "status" && prev == "_async_search") || (seg == "async" && prev == "_query") ||
         (seg == "search" && prev == "_eql");
}

// The first segment at or after `from` that names an endpoint; path.size() when there is none.
std::size_t endpointAt(const EsPath& path, std::size_t from) {
  // Scans from `from`, so EndpointFamily can start at 1 and never take the index segment itself as
  // the endpoint.
  for (std::size_t i = from; i < path.size(); ++i) {
    if (startsWithUnderscore(path[i])) return i;
  }
  return path.size();
}

// `e` must index an existing segment; hasNext tells forms apart by whether anything follows the
// endpoint. For example, /_search/scroll gives "scroll" while /idx/_search gives "search"; a bare
// /_async_search submit is a search, while /_async_search/{id} is a poll or delete.
std::string_view familyOfEndpoint(HttpMethod method, const EsPath& path, std::size_t e) {
  const std::string_view ep = path[e];
  const bool hasNext = e + 1 < path.size();
  if (ep == "_search") return hasNext && path[e + 1] == "scroll" ? "scroll" : "search";
  // A submit is a search; its polls and deletes only fetch or drop what the submit started.
  if (ep == "_async_search") return hasNext ? "async_search" : "search";
  if (ep == "_sql") return "sql";
  if (ep == "_query") return "esql";
  if (ep == "_eql") return "eql";
  if (ep == "_msearch") return "msearch";
  if (ep == "_bulk") return "bulk";
  if (ep == "_mget") return "mget";
  if (ep == "_count") return "count";
  if (ep == "_delete_by_query") return "delete_by_query";
  if (ep == "_update_by_query") return "update_by_query";
  if (ep == "_cat") return "cat";
  if (ep == "_cluster") return "cluster";
  if (ep == "_nodes") return "nodes";
  // With an id the method decides (GET or HEAD reads, PUT or POST indexes, DELETE deletes);
  // without one only POST indexes, since the server then picks the id.
  if (ep == "_doc") {
    if (hasNext) {
      switch (method) {
        case HttpMethod::kGet:
        case HttpMethod::kHead:
          return "get";
        case HttpMethod::kPut:
        case HttpMethod::kPost:
          return "index";
        case HttpMethod::kDelete:
          return "delete";
        default:
          return "other";
      }
    }
    return method == HttpMethod::kPost ? "index" : "other";
  }
  if (ep == "_create") return "index";
  if (ep == "_update") return "update";
  // Only reads of a source count as "get"; any other method on _source is "other".
  if (ep == "_source") return method == HttpMethod::kGet || method == HttpMethod::kHead ? "get" : "other";
  if (oneOf(ep, kIndexAdmin)) return "indices";
  return "other";
}

}  // namespace

// A value outside the listed enumerators leaves the switch and gives "OTHER".
std::string_view MethodName(HttpMethod method) {
  switch (method) {
    case HttpMethod::kGet:
      return "GET";
    case HttpMethod::kHead:
      return "HEAD";
    case HttpMethod::kPost:
      return "POST";
    case HttpMethod::kPut:
      return "PUT";
    case HttpMethod::kDelete:
      return "DELETE";
    case HttpMethod::kPatch:
      return "PATCH";
    case HttpMethod::kOptions:
      return "OPTIONS";
  }
  return "OTHER";
}

EsPath::EsPath(std::string_view target) {
  // An absolute form ("http://host:9200/path") carries the path after its authority.
  if (target.starts_with("http://") || target.starts_with("https://")) {
    std::size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // The query and fragment are cut before splitting, so a '/' inside a query string never makes a
  // segment.
  std::size_t q = target.find_first_of("?#");
  if (q != std::string_view::npos) target = target.substr(0, q);
  while (!target.empty()) {
    std::size_t slash = target.find('/');
    std::string_view seg = target.substr(0, slash);
    // Empty segments are skipped: "//idx///_search" gives the two segments "idx" and "_search".
    if (!seg.empty()) {
      // The bound is checked only when another non-empty segment arrives, so exactly kMaxSegments
      // segments do not mark the path truncated; one more does, and parsing stops there.
      if (count_ == kMaxSegments) {
        truncated_ = true;
        break;
      }
      segments_[count_++] = seg;
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
}

// Every return is one of a fixed set of literal family names, and an empty path gives "other".
std::string_view EndpointFamily(HttpMethod method, const EsPath& path) {
  if (path.size() == 0) return "other";
  if (!path.indexLevel()) return familyOfEndpoint(method, path, 0);
  const std::size_t e = endpointAt(path, 1);
  if (e < path.size()) return familyOfEndpoint(method, path, e);
  // Without an endpoint: the index itself, or a document in the typed form /{index}/{type}/{id}.
  switch (path.size()) {
    case 1:
      return "indices";
    case 2:
      return method == HttpMethod::kPost ? "index" : "other";
    case 3:
      switch (method) {
        case HttpMethod::kGet:
        case HttpMethod::kHead:
          return "get";
        case HttpMethod::kPut:
        case HttpMethod::kPost:
          return "index";
        case HttpMethod::kDelete:
          return "delete";
        default:
          return "other";
      }
    default:
      return "other";
  }
}

// Appends "METHOD /..." with names and ids replaced. For example, GET /logs/_doc/42 with
// indexLevel() true gives "GET /{index}/_doc/{id}". The result tells whether the digest is
// incomplete, either because the path was truncated or because the digest was cut.
bool AppendDigest(HttpMethod method, const EsPath& path, std::string& out) {
  const std::size_t start = out.size();
  out.append(MethodName(method));
  out.push_back(' ');
  // A path with no segments still yields a path: "GET /".
  if (path.size() == 0) out.push_back('/');
  std::size_t i = 0;
  if (path.indexLevel()) {
    out.append("/{index}");
    // The typed form: a type, then an id, before any endpoint.
    static constexpr std::string_view kBeforeEndpoint[] = {"/{type}", "/{id}"};
    // Plain segments before the endpoint are read as type, id, then names: /idx/t/1/x gives
    // "/{index}/{type}/{id}/{name}". This loop leaves `i` at the endpoint, or at the end.
    for (i = 1; i < path.size() && !startsWithUnderscore(path[i]); ++i) {
      out.append(i <= 2 ? kBeforeEndpoint[i - 1] : std::string_view("/{name}"));
    }
  }
  bool idNext = false;
  for (; i < path.size(); ++i) {
    const std::string_view seg = path[i];
    out.push_back('/');
    // After a document endpoint a segment is an id, whatever it starts with (ids may start with '_').
    if (idNext && !(seg == "status" && path[i - 1] == "_async_search")) {
      out.append("{id}");
      idNext = false;
    } else if (startsWithUnderscore(seg) || oneOf(seg, kApiWords)) {
      out.append(seg);
      idNext = idFollows(path, i);
    } else {
      out.append("{name}");
    }
  }
  bool truncated = path.truncated();
  // The length is measured from `start`, so text already in `out` does not count. The cut may fall
  // inside a placeholder.
  if (out.size() - start > kMaxDigestBytes) {
    out.resize(start + kMaxDigestBytes);
    truncated = true;
  }
  return truncated;
}

// Writes nothing unless indexLevel() holds. Percent escapes in the first segment are decoded and
// the output is bounded by kMaxDatabaseBytes: "my%20idx" gives "my idx".
void AppendDatabase(const EsPath& path, std::string& out) {
  if (!path.indexLevel()) return;
  std::string_view seg = path[0];
  std::size_t room = kMaxDatabaseBytes;
  while (!seg.empty() && room > 0) {
    const std::size_t pct = seg.find('%');
    // Copies up to the next '%', the end, or the room left, whichever comes first. `room` counts
    // output bytes, so each decoded escape later costs one byte.
    const std::size_t plain = std::min({pct, seg.size(), room});
    out.append(seg.substr(0, plain));
    seg.remove_prefix(plain);
    room -= plain;
    if (seg.empty() || room == 0) break;
    // Both characters after '%' must be hex. Otherwise, as with "%zz" or a trailing "%4", the '%'
    // is kept as a literal byte and decoding goes on after it.
    if (seg.size() >= 3 && hexValue(seg[1]) >= 0 && hexValue(seg[2]) >= 0) {
      // The decoded byte is appended as it is, whatever its value.
      out.push_back(static_cast<char>(hexValue(seg[1]) * 16 + hexValue(seg[2])));
      seg.remove_prefix(3);
    } else {
      out.push_back('%');
      seg.remove_prefix(1);
    }
    --room;
  }
}

// True only for the twelve families listed; "get", "indices", "cat", "scroll" and all the rest
// give false.
bool KeepsBody(std::string_view family) {
  static constexpr std::array<std::string_view, 12> kQueryOrDocument = {
      "search",          "msearch",         "bulk", "index", "update", "mget", "count",
      "delete_by_query", "update_by_query", "sql",  "esql",  "eql"};
  return oneOf(family, kQueryOrDocument);
}

}  // namespace qv::es
