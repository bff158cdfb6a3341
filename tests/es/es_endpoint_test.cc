/*
 * Checks how a request's method and target are classified. EsPath parses the target once.
 * EndpointFamily, AppendDatabase and AppendDigest then read that parsed path to give a family
 * name, the index expression and a digest. In the digest, index names, ids and other variable
 * segments become placeholders and the query string is left out. Further tests check that long
 * digests and database names are cut to kMaxDigestBytes and kMaxDatabaseBytes. They also check
 * which families KeepsBody lets keep their request bodies.
 */
#include "es/es_endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace qv::es {
namespace {

// One row of the table: the request, the family EndpointFamily should give, the index expression
// AppendDatabase should write (empty when the path names no index) and the expected digest.
struct Case {
  HttpMethod method;
  std::string target;
  std::string verb;
  std::string database;
  std::string digest;
};

TEST(EsEndpointTest, NamesFamilyIndexAndDigestOfARequest) {
  using M = HttpMethod;
  // A comma list such as "a,b" and the name "_all" count as the index expression. Cat, cluster,
  // node and task paths put their variable segment under {name} and give no database.
  const Case cases[] = {
      {M::kPost, "/logs-2024/_search?q=x", "search", "logs-2024", "POST /{index}/_search"},
      {M::kGet, "/_search", "search", "", "GET /_search"},
      {M::kPost, "/_all/_search/template", "search", "_all", "POST /{index}/_search/template"},
      {M::kPost, "/_search/scroll", "scroll", "", "POST /_search/scroll"},
      {M::kGet, "/_search/scroll/DXF1ZXJ5", "scroll", "", "GET /_search/scroll/{id}"},
      {M::kPost, "/a,b/_msearch", "msearch", "a,b", "POST /{index}/_msearch"},
      {M::kPost, "/_bulk?refresh=true", "bulk", "", "POST /_bulk"},
      {M::kPut, "/logs/_doc/42", "index", "logs", "PUT /{index}/_doc/{id}"},
      {M::kPost, "/logs/_doc", "index", "logs", "POST /{index}/_doc"},
      {M::kGet, "/logs/_doc/42", "get", "logs", "GET /{index}/_doc/{id}"},
      {M::kHead, "/logs/_doc/42", "get", "logs", "HEAD /{index}/_doc/{id}"},
      {M::kDelete, "/logs/_doc/42", "delete", "logs", "DELETE /{index}/_doc/{id}"},
      {M::kPut, "/logs/_create/42", "index", "logs", "PUT /{index}/_create/{id}"},
      {M::kPost, "/logs/_update/42", "update", "logs", "POST /{index}/_update/{id}"},
      {M::kGet, "/logs/_source/42", "get", "logs", "GET /{index}/_source/{id}"},
      {M::kPost, "/_mget", "mget", "", "POST /_mget"},
      {M::kGet, "/logs/_count", "count", "logs", "GET /{index}/_count"},
      {M::kPost, "/logs/_delete_by_query", "delete_by_query", "logs", "POST /{index}/_delete_by_query"},
      {M::kPost, "/logs/_update_by_query", "update_by_query", "logs", "POST /{index}/_update_by_query"},
      {M::kGet, "/_cat/indices/logs-*?v", "cat", "", "GET /_cat/indices/{name}"},
      {M::kGet, "/_cluster/health", "cluster", "", "GET /_cluster/health"},
      {M::kGet, "/_nodes/node-1/stats", "nodes", "", "GET /_nodes/{name}/stats"},
      {M::kPut, "/logs", "indices", "logs", "PUT /{index}"},
      {M::kDelete, "/logs", "indices", "logs", "DELETE /{index}"},
      {M::kPut, "/logs/_mapping", "indices", "logs", "PUT /{index}/_mapping"},
      {M::kPost, "/_refresh", "indices", "", "POST /_refresh"},
      {M::kGet, "/", "other", "", "GET /"},
      {M::kGet, "/_tasks/abc:12", "other", "", "GET /_tasks/{name}"},
      // The typed document form of old servers.
      {M::kGet, "/logs/event/42", "get", "logs", "GET /{index}/{type}/{id}"},
      {M::kPost, "/logs/event", "index", "logs", "POST /{index}/{type}"},
      {M::kPost, "/logs/event/42/_update", "update", "logs", "POST /{index}/{type}/{id}/_update"},
      {M::kGet, "/logs/event/_search", "search", "logs", "GET /{index}/{type}/_search"},
      // Index expressions are percent-decoded; empty segments and an absolute form are tolerated.
      {M::kGet, "/logs-a%2Clogs-b//_search", "search", "logs-a,logs-b", "GET /{index}/_search"},
      {M::kGet, "http://es:9200/logs/_count", "count", "logs", "GET /{index}/_count"},
      {M::kGet, "/50%25-off%2/_count", "count", "50%-off%2", "GET /{index}/_count"},
      // Ids that start with '_' are ids all the same.
      {M::kGet, "/logs/_doc/_x9Ab", "get", "logs", "GET /{index}/_doc/{id}"},
      {M::kPost, "/logs/_update/_search", "update", "logs", "POST /{index}/_update/{id}"},
      // Async searches, SQL, ES|QL and EQL.
      {M::kPost, "/logs/_async_search", "search", "logs", "POST /{index}/_async_search"},
      {M::kGet, "/_async_search/FmRsb2dz", "async_search", "", "GET /_async_search/{id}"},
      {M::kDelete, "/_async_search/FmRsb2dz", "async_search", "", "DELETE /_async_search/{id}"},
      {M::kGet, "/_async_search/status/FmRsb2dz", "async_search", "", "GET /_async_search/status/{id}"},
      {M::kPost, "/_sql", "sql", "", "POST /_sql"},
      {M::kPost, "/_sql/close", "sql", "", "POST /_sql/close"},
      {M::kPost, "/_query", "esql", "", "POST /_query"},
      {M::kGet, "/_query/async/FmNv", "esql", "", "GET /_query/async/{id}"},
      {M::kPost, "/logs/_eql/search", "eql", "logs", "POST /{index}/_eql/search"},
      {M::kGet, "/_eql/search/FjZ0", "eql", "", "GET /_eql/search/{id}"},
  };
  for (const Case& c : cases) {
    // The rows run in one loop, so the target is traced to tell which row failed.
    SCOPED_TRACE(c.target);
    // One parsed path serves all three calls.
    const EsPath path(c.target);
    EXPECT_EQ(EndpointFamily(c.method, path), c.verb);
    // AppendDatabase adds to what the string already holds, so it starts empty to compare only
    // what was written.
    std::string db;
    AppendDatabase(path, db);
    EXPECT_EQ(db, c.database);
    std::string digest;
    // AppendDigest returns true only when it had to cut the digest; none of these targets is long
    // enough for that.
    EXPECT_FALSE(AppendDigest(c.method, path, digest));
    EXPECT_EQ(digest, c.digest);
  }
}

TEST(EsEndpointTest, LongPathsAreCutAndMarked) {
  std::string target;
  // Twenty segments "/_seg0" to "/_seg19", all starting with '_', so each would be copied as it
  // stands.
  for (int i = 0; i < 20; ++i) target += "/_seg" + std::to_string(i);
  std::string digest;
  EXPECT_TRUE(AppendDigest(HttpMethod::kGet, EsPath(target), digest));
  // "/_seg15" is 7 bytes, so its last position being size - 7 means the digest ends after the
  // sixteenth segment; the return value is what marks the cut.
  EXPECT_EQ(digest.rfind("/_seg15"), digest.size() - 7) << digest;

  // A single segment twice the digest limit: the cut falls inside the segment and leaves exactly
  // kMaxDigestBytes.
  const std::string longSeg = "/_" + std::string(2 * kMaxDigestBytes, 'x');
  digest.clear();
  EXPECT_TRUE(AppendDigest(HttpMethod::kGet, EsPath(longSeg), digest));
  EXPECT_EQ(digest.size(), kMaxDigestBytes);

  std::string db;
  // An index name three times the limit is cut to exactly kMaxDatabaseBytes.
  AppendDatabase(EsPath("/" + std::string(3 * kMaxDatabaseBytes, 'i') + "/_search"), db);
  EXPECT_EQ(db.size(), kMaxDatabaseBytes);
}

TEST(EsEndpointTest, OnlyQueriesAndDocumentsKeepTheirBodies) {
  using M = HttpMethod;
  // Searches, document reads and writes, bulk, SQL, ES|QL, EQL and the old typed form "POST
  // /logs/event" all fall in families whose bodies are kept.
  const std::pair<M, std::string> kept[] = {
      {M::kPost, "/logs/_search"}, {M::kPost, "/_msearch"},           {M::kPost, "/_bulk"},
      {M::kPut, "/logs/_doc/1"},   {M::kPost, "/logs/_update/1"},     {M::kPost, "/_mget"},
      {M::kPost, "/logs/_count"},  {M::kPost, "/l/_delete_by_query"}, {M::kPost, "/_sql"},
      {M::kPost, "/_query"},       {M::kPost, "/l/_eql/search"},      {M::kPost, "/l/_async_search"},
      {M::kPost, "/logs/event"},
  };
  // Reindexing, watcher, inference, pipeline, connector, fleet, snapshot, security, node, cluster
  // and index settings writes, and scroll continuations, fall in families whose bodies are
  // dropped.
  const std::pair<M, std::string> dropped[] = {
      {M::kPost, "/_reindex"},
      {M::kPut, "/_watcher/watch/w1"},
      {M::kPut, "/_inference/sparse_embedding/e"},
      {M::kPut, "/_logstash/pipeline/p"},
      {M::kPut, "/_connector/c/_configuration"},
      {M::kPost, "/_fleet/secret"},
      {M::kPut, "/_snapshot/repo"},
      {M::kPut, "/_security/user/jane"},
      {M::kPost, "/_nodes/reload_secure_settings"},
      {M::kPut, "/_cluster/settings"},
      {M::kPut, "/logs/_settings"},
      {M::kPost, "/_search/scroll"},
  };
  for (const auto& [method, target] : kept) {
    // KeepsBody decides from the family name alone, so each target goes through EndpointFamily
    // first.
    EXPECT_TRUE(KeepsBody(EndpointFamily(method, EsPath(target)))) << target;
  }
  for (const auto& [method, target] : dropped) {
    EXPECT_FALSE(KeepsBody(EndpointFamily(method, EsPath(target)))) << target;
  }
}

}  // namespace
}  // namespace qv::es
