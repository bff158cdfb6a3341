// The decoding handlers over real client traffic: testdata/es_client.pcap was captured on lo while the
// official Node.js client drove our Elasticsearch-shaped server (testdata/make-es-client-capture), and
// testdata/es_client_record.json is the client's record of what it sent and got. Every request must
// become one event (found by its X-Opaque-Id) whose digest, rows, error and fields agree with the
// record; the expected shapes are worked out here from the record's JSON, independently of the decoder.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "es/es_decoder.h"
#include "es/es_endpoint.h"
#include "host/ident.h"
#include "http/http_head.h"
#include "support/json_shape.h"
#include "tcp/tcp_test_support.h"

namespace qv::es {
namespace {

using Json = nlohmann::ordered_json;

// Test data is found under the QV_SOURCE_DIR directory, or relative to the working directory when
// the variable is unset.
std::string SourcePath(const std::string& rel) {
  const char* src = std::getenv("QV_SOURCE_DIR");
  return std::string(src ? src : ".") + "/" + rel;
}

// A missing file fails the test through EXPECT and still reaches parse, which then throws on the
// unreadable stream.
Json LoadRecord() {
  std::ifstream in(SourcePath("testdata/es_client_record.json"));
  EXPECT_TRUE(in.good()) << "testdata/es_client_record.json";
  return Json::parse(in);
}

// Everything one run yields: the events drained from the channel and the counters read after the
// run.
struct Decoded {
  std::vector<std::shared_ptr<query::QueryEvent>> events;
  DecodeCountsSnapshot counts;
};

// Runs the recorded capture through a sniffer watching the record's server address; the clock and
// the worker pool are static, so both sync modes share them.
Decoded DecodeCapture(const std::string& server, tcp::CapSyncMode mode) {
  static FakeClock clock;
  static auto pool = std::make_shared<tcp::WorkerPool>(2, "es-client-tasks");
  // The server text is split at its last colon, so "host:9200" gives the address host and the port
  // 9200.
  const std::size_t colon = server.rfind(':');
  auto events = MakeChan<std::shared_ptr<query::QueryEvent>>(1000);
  auto counters = std::make_shared<DecodeCounters>();
  auto sniffer = tcp::TcpConnectionSniffer::New(
      std::string("es-client-") + (mode == tcp::CapSyncMode::Sync ? "sync" : "async"),
      tcp::testing::OpenCapture(SourcePath("testdata/es_client.pcap")),
      {*tcp::TcpAddr::FromText(server.substr(0, colon),
                               static_cast<std::uint16_t>(std::stoi(server.substr(colon + 1))))},
      NewEsDecodingHandlerFactory({.events = events, .counters = counters}), true);
  sniffer->SetSyncMode(mode);
  sniffer->SetTaskRuntime(pool, clock);
  sniffer->Run(100);
  Decoded r;
  while (auto e = events->TryRecv()) r.events.push_back(*e);
  // Counters are read only after every event has been drained.
  r.counts = counters->Snapshot();
  return r;
}

// ---- What the record says the event must hold, worked out from its JSON.

using qv::testing::JsonShape;

// A SQL, ES|QL or EQL statement with its literals as ?: quoted strings (double quotes too, except in
// SQL), numbers, and lists of them as one ?; white space folded.
std::string Statement(std::string q, bool sql) {
  // Quoted literals become ?, and in SQL only single-quoted ones, since there double quotes name
  // identifiers: WHERE s = 'it''s' becomes WHERE s = ?, the doubled quote staying inside the
  // literal.
  q = std::regex_replace(q, std::regex(sql ? "'([^']|'')*'" : "'([^']|'')*'|\"([^\"\\\\]|\\\\.)*\""), "?");
  // A digit starts a number only at the start or after a character that cannot belong to a name or
  // a ?, so logs2 keeps its digit while 10 and 1.5e3 become ?; $1 puts the preceding character
  // back.
  q = std::regex_replace(q, std::regex("(^|[^A-Za-z0-9_@$.?])[0-9][A-Za-z0-9_.]*"), "$1?");
  q = std::regex_replace(q, std::regex("\\s+"), " ");
  // A list of placeholders folds into one, with or without spaces around the commas: (1, 2, 3)
  // became (?, ?, ?) above and now becomes (?).
  q = std::regex_replace(q, std::regex("\\?( ?, ?\\?)+"), "?");
  return q;
}

// The text of a kept body: the values of credential keys blanked.
std::string Redacted(const std::string& body) {
  // Any key whose name contains a credential word, case-insensitively, keeps its key while its
  // value becomes "?". The value is either a quoted string or an unquoted run up to a comma or
  // closing bracket, so {"password":"x"} gives {"password":"?"}.
  return std::regex_replace(
      body,
      std::regex(
          "(\"[A-Za-z_]*(password|secret|api_key|token|credential|access_key|private_key)[A-Za-z_]*\":)"
          "(\"([^\"\\\\]|\\\\.)*\"|[^,}\\]]+)",
          std::regex::icase),
      "$1\"?\"");
}

// Splits newline-delimited JSON into values, skipping empty lines such as the one after the
// trailing newline.
std::vector<Json> Lines(const std::string& ndjson) {
  std::vector<Json> out;
  std::istringstream in(ndjson);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

// Keeps the names of query parameters and blanks their values: size=1&pretty gives ?size=?&pretty.
std::string Params(const std::string& query) {
  std::string out;
  std::istringstream in(query);
  for (std::string p; std::getline(in, p, '&');) {
    const std::size_t eq = p.find('=');
    out += (out.empty() ? "?" : "&") + p.substr(0, eq) + (eq == std::string::npos ? "" : "=?");
  }
  return out;
}

// The event one recorded request must become, worked out from the request and answer JSON alone.
struct Expected {
  std::string digest;
  std::string database;
  std::string verb;  // for the families the decoder must tell apart from the path
  bool summarised = false;
  std::string error;
  std::uint64_t affected = 0, sent = 0, examined = 0;
  // Internal fields expected by name; each is present only when the code below finds a value for
  // it.
  std::map<std::string, std::string> internal;
};

// Starts the expected digest from the method and path, then adds the parameters and the body shape
// for each family. Rows, errors and internal fields come from the recorded answer.
Expected Expect(const Json& r) {
  Expected x;
  const std::string method = r["method"], path = r["path"], query = r["query"], body = r["body"];
  const EsPath esPath(path);
  // A method the list does not name is treated as GET.
  HttpMethod m = HttpMethod::kGet;
  for (HttpMethod c :
       {HttpMethod::kGet, HttpMethod::kHead, HttpMethod::kPost, HttpMethod::kPut, HttpMethod::kDelete}) {
    if (MethodName(c) == method) m = c;
  }
  AppendDigest(m, esPath, x.digest);
  auto endsWith = [&](const char* e) { return path.ends_with(e); };
  const bool bulk = endsWith("/_bulk");
  const bool msearch = endsWith("/_msearch") || endsWith("/_msearch/template");
  const bool search = endsWith("/_search") || endsWith("/_count") || endsWith("/_delete_by_query") ||
                      endsWith("/_update_by_query") || endsWith("/_search/template") ||
                      endsWith("/_async_search");
  const bool sql = path == "/_sql";
  const bool statement = sql || path == "/_query" || endsWith("/_eql/search");
  // Shaped families take their query parameters and a summary of their body into the digest.
  const bool shaped = bulk || msearch || search || statement;
  // Scroll pages and async search polls are summarised too, though their digests carry no body.
  x.summarised = shaped || path.starts_with("/_search/scroll") || path.starts_with("/_async_search/");
  if (statement) x.verb = sql ? "sql" : path == "/_query" ? "esql" : "eql";
  if (path.starts_with("/_async_search/")) x.verb = "async_search";
  // This check comes after the one above, so an index-level submit ending in /_async_search is a
  // search, while polls under /_async_search/ stay async_search.
  if (endsWith("/_async_search")) x.verb = "search";
  if (shaped) x.digest += Params(query);
  if (search && !body.empty()) x.digest += " " + JsonShape(Json::parse(body));
  if (statement) x.digest += " " + Statement(Json::parse(body)["query"].get<std::string>(), sql);
  // Bodies sit on the odd lines, each after its header line. Distinct shapes are sorted, so
  // repeated bodies and their order leave the digest unchanged.
  if (msearch) {
    std::vector<std::string> shapes;
    const std::vector<Json> lines = Lines(body);
    for (std::size_t i = 1; i < lines.size(); i += 2) {
      const std::string s = JsonShape(lines[i]);
      if (std::find(shapes.begin(), shapes.end(), s) == shapes.end()) shapes.push_back(s);
    }
    std::sort(shapes.begin(), shapes.end());
    for (const std::string& s : shapes) x.digest += " " + s;
  }
  // Each action line is one item. Every action but delete is followed by a source line, which the
  // extra ++i steps over.
  if (bulk) {
    std::set<std::string> actions, indices;
    const std::vector<Json> lines = Lines(body);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string action = lines[i].begin().key();
      const Json& meta = lines[i].begin().value();
      actions.insert(action);
      if (meta.contains("_index")) indices.insert(meta["_index"].get<std::string>());
      ++x.affected;
      if (action != "delete") ++i;
    }
    // A bodyItems field in the record, where present, overrides the count taken from the lines.
    if (r.contains("bodyItems")) x.affected = r["bodyItems"];
    // Actions join the digest in this fixed order, whatever order the body used.
    for (const char* a : {"index", "create", "update", "delete"}) {
      if (actions.count(a)) x.digest += std::string(" ") + a;
    }
    // Without an index in the path, the database is the sorted, comma-joined set of _index values:
    // b and a give a,b.
    if (!esPath.indexLevel()) {
      for (const std::string& index : indices) x.database += (x.database.empty() ? "" : ",") + index;
    }
  }
  if (esPath.indexLevel()) AppendDatabase(esPath, x.database);

  const int status = r["status"];
  const Json& a = r["answer"];
  // An error answer decides only the error; no rows or internal fields are expected for it.
  if (status >= 400) {
    if (a.is_object() && a.contains("error")) {
      // A failed search phase is named by its first root cause.
      x.error = a["error"]["type"];
      if (x.error == "search_phase_execution_exception") x.error = a["error"]["root_cause"][0]["type"];
    } else {
      x.error = std::to_string(status);
    }
    return x;
  }
  // Families without a summary, and answers that are not objects, expect nothing more.
  if (!x.summarised || !a.is_object()) return x;
  // An async search's answer is read inside its "response"; a running one's time is not its own.
  const bool running = a.value("is_running", false);
  const Json& top = a.contains("response") ? a["response"] : a;
  if (top.contains("took") && !running) x.internal["took_ms"] = std::to_string(top["took"].get<int>());
  std::uint64_t failed = 0;
  bool timedOut = false;
  std::uint64_t shardsFailed = 0;
  // Sent is the number of returned hits. Examined adds the hit total, a count and a total wherever
  // present. Timed-out flags and failed shards are gathered for the error below.
  auto searchPart = [&](const Json& s) {
    if (s.contains("hits")) {
      if (s["hits"].contains("hits")) x.sent += s["hits"]["hits"].size();
      x.examined += s["hits"]["total"]["value"].get<std::uint64_t>();
    }
    if (s.contains("count")) x.examined += s["count"].get<std::uint64_t>();
    if (s.contains("total")) x.examined += s["total"].get<std::uint64_t>();
    if (s.value("timed_out", false)) timedOut = true;
    if (s.contains("_shards")) shardsFailed += s["_shards"]["failed"].get<std::uint64_t>();
  };
  searchPart(top);
  // Deleted, updated and created counts of a by-query answer add to the affected rows; they are
  // read from the outer answer.
  for (const char* k : {"deleted", "updated", "created"}) {
    if (a.contains(k)) x.affected += a[k].get<std::uint64_t>();
  }
  // A bulk item whose status lies outside 200 to 299 counts as failed.
  if (a.contains("items")) {
    for (const Json& item : a["items"]) {
      const int s = item.begin().value()["status"];
      if (s < 200 || s >= 300) ++failed;
    }
  }
  bool msearchFailed = false;
  // An msearch response with an error counts as a failed item; the others are summarised like a
  // search.
  if (a.contains("responses")) {
    for (const Json& resp : a["responses"]) {
      if (resp.contains("error")) {
        ++failed;
        msearchFailed = true;
      } else {
        searchPart(resp);
      }
    }
  }
  // When several apply, bulk item errors win over msearch errors, then the timeout, then shard
  // failures.
  if (a.value("errors", false)) {
    x.error = "bulk_item_errors";
  } else if (msearchFailed) {
    x.error = "msearch_item_errors";
  } else if (timedOut) {
    x.error = "timed_out";
  } else if (shardsFailed > 0) {
    x.error = "shard_failures";
  }
  if (failed > 0) x.internal["failed_items"] = std::to_string(failed);
  if (shardsFailed > 0) x.internal["shards_failed"] = std::to_string(shardsFailed);
  if (timedOut) x.internal["timed_out"] = "true";
  return x;
}

// The event's first opaque_id tag, or empty when it has none.
std::string OpaqueId(const query::QueryEvent& e) {
  for (const query::Tag& t : e.Tags()) {
    if (t.Name == "opaque_id") return t.Value;
  }
  return {};
}

TEST(EsClientCaptureTest, EveryRequestOfTheRealClientBecomesTheEventItsRecordDescribes) {
  const Json record = LoadRecord();
  const Json& requests = record["requests"];
  // The record must hold at least 10 requests, which includes the first three compared at the end.
  ASSERT_GE(requests.size(), 10u);
  for (tcp::CapSyncMode mode : {tcp::CapSyncMode::Sync, tcp::CapSyncMode::Async}) {
    SCOPED_TRACE(mode == tcp::CapSyncMode::Sync ? "sync" : "async");
    const Decoded run = DecodeCapture(record["server"], mode);
    std::map<std::string, const query::QueryEvent*> byId;
    for (const auto& e : run.events) {
      // One event per opaque id: a second event for the same id fails here.
      EXPECT_TRUE(byId.emplace(OpaqueId(*e), e.get()).second) << "two events for " << OpaqueId(*e);
    }
    EXPECT_EQ(run.events.size(), requests.size());
    // Every request is decoded, with no loss and no uncaptured bytes, in both modes.
    EXPECT_EQ(run.counts.exchangesDecoded, requests.size());
    EXPECT_EQ(run.counts.exchangesLost, 0u);
    EXPECT_EQ(run.counts.exchangesLostToGaps, 0u);
    EXPECT_EQ(run.counts.bytesUncaptured, 0u);

    std::map<std::string, std::uint64_t> idOfDigest;
    for (const Json& r : requests) {
      const std::string id = r["id"];
      SCOPED_TRACE(id + " " + r["method"].get<std::string>() + " " + r["path"].get<std::string>());
      ASSERT_TRUE(byId.count(id));
      const query::QueryEvent& e = *byId[id];
      const auto* internal = dynamic_cast<const query::QueryEventInternal*>(&e);
      ASSERT_NE(internal, nullptr);
      const Expected x = Expect(r);
      EXPECT_EQ(e.Digest(), x.digest);
      EXPECT_EQ(e.Database(), x.database);
      if (!x.verb.empty()) {
        EXPECT_EQ(e.Verb(), x.verb);
      }
      EXPECT_FALSE(e.DigestIsTruncated());
      // The query id must be the hash of the expected digest, so events of one family share it.
      EXPECT_EQ(e.QueryID(), host::IDFromString(x.digest));
      EXPECT_EQ(e.Error(), x.error);
      EXPECT_EQ(e.AffectedRows(), x.affected);
      EXPECT_EQ(e.SentRows(), x.sent);
      EXPECT_EQ(e.ExaminedRows(), x.examined);
      EXPECT_EQ(internal->Internal(), x.internal);
      EXPECT_EQ(e.User(), r["user"].get<std::string>());
      EXPECT_TRUE(e.ApplicationName().starts_with("elasticsearch-js/")) << e.ApplicationName();
      const std::string query = r["query"];
      // The request line as sent, with its query string when there is one.
      const std::string line = r["method"].get<std::string>() + " " + r["path"].get<std::string>() +
                               (query.empty() ? "" : "?" + query) + " HTTP/1.1";
      // Only queries and documents keep their bodies, with credentials blanked.
      const std::string body = KeepsBody(e.Verb()) ? Redacted(r["body"]) : "";
      // A record flagged bodyCut needs only to begin with the line and body. Otherwise the text
      // must match exactly, with the line alone when no body is kept.
      if (r.value("bodyCut", false)) {
        EXPECT_TRUE(e.Text().starts_with(line + "\n" + body)) << e.Text().substr(0, 200);
      } else {
        EXPECT_EQ(e.Text(), body.empty() ? line : line + "\n" + body);
      }
      EXPECT_EQ(e.Text().find("app-pass"), std::string_view::npos);
      EXPECT_GT(e.Duration().count(), 0);
      const auto* exchange = dynamic_cast<const query::HttpExchange*>(&e);
      ASSERT_NE(exchange, nullptr);
      EXPECT_EQ(exchange->Server(), record["server"].get<std::string>());
      EXPECT_EQ(exchange->Status(), r["status"].get<int>());
      // The head alone holds the request line and the client's headers; the body (gzipped or not)
      // comes on top.
      EXPECT_GT(exchange->RequestBytes(), line.size() + 2 + (r["gzip"].get<bool>() ? 0 : body.size()));
      EXPECT_GT(exchange->ResponseBytes(), 17u);  // more than "HTTP/1.1 200 OK\r\n"
      idOfDigest.emplace(x.digest, e.QueryID());
    }
    // The client's first two searches differ in values only; the third in structure.
    const std::string a = requests[0]["body"], b = requests[1]["body"];
    ASSERT_NE(a, b);
    EXPECT_EQ(byId[requests[0]["id"]]->QueryID(), byId[requests[1]["id"]]->QueryID());
    EXPECT_NE(byId[requests[0]["id"]]->QueryID(), byId[requests[2]["id"]]->QueryID());
    // At least two requests must share a digest.
    EXPECT_LT(idOfDigest.size(), requests.size());
    // "Is one of" filters of 2 and of 9 values are one query family.
    std::set<std::uint64_t> oneOf;
    std::size_t oneOfCount = 0;
    for (const Json& r : requests) {
      // Only the requests whose body holds match_phrase are the one-of filters counted here.
      if (r["body"].get<std::string>().find("match_phrase") == std::string::npos) continue;
      ++oneOfCount;
      oneOf.insert(byId[r["id"]]->QueryID());
    }
    EXPECT_EQ(oneOfCount, 2u);
    EXPECT_EQ(oneOf.size(), 1u);
  }
}

}  // namespace
}  // namespace qv::es
