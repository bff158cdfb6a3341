// The decoding handlers over real client traffic: testdata/es_client.pcap was captured on lo while the
// official Node.js client drove our Elasticsearch-shaped server (testdata/make-es-client-capture), and
// testdata/es_client_record.json is the client's record of what it sent and got. Every request must
// become one event (found by its X-Opaque-Id) whose digest, rows, error and fields agree with the
// record; the expected shapes are worked out here from the record's JSON, independently of the decoder.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "es/es_decoder.h"
#include "es/es_endpoint.h"
#include "es/http_head.h"
#include "host/ident.h"
#include "tcp/tcp_test_support.h"

namespace qv::es {
namespace {

using Json = nlohmann::ordered_json;

std::string SourcePath(const std::string& rel) {
  const char* src = std::getenv("QV_SOURCE_DIR");
  return std::string(src ? src : ".") + "/" + rel;
}

Json LoadRecord() {
  std::ifstream in(SourcePath("testdata/es_client_record.json"));
  EXPECT_TRUE(in.good()) << "testdata/es_client_record.json";
  return Json::parse(in);
}

struct Decoded {
  std::vector<std::shared_ptr<query::QueryEvent>> events;
  DecodeCountsSnapshot counts;
};

Decoded DecodeCapture(const std::string& server, tcp::CapSyncMode mode) {
  static FakeClock clock;
  static auto pool = std::make_shared<tcp::WorkerPool>(2, "es-client-tasks");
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
  r.counts = counters->Snapshot();
  return r;
}

// ---- What the record says the event must hold, worked out from its JSON.

// The shape: literals as ?, a run of literals in an array as one ?, keys and structure in order.
std::string Shape(const Json& j) {
  if (j.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : j.items()) {
      if (!first) out += ",";
      first = false;
      out += Json(key).dump() + ":" + Shape(value);
    }
    return out + "}";
  }
  if (j.is_array()) {
    std::string out = "[";
    bool literals = false;
    bool first = true;
    for (const Json& e : j) {
      const bool literal = !e.is_object() && !e.is_array();
      if (literal && literals) continue;
      if (!first) out += ",";
      first = false;
      literals = literal;
      out += Shape(e);
    }
    return out + "]";
  }
  return "?";
}

std::vector<Json> Lines(const std::string& ndjson) {
  std::vector<Json> out;
  std::istringstream in(ndjson);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

std::string Params(const std::string& query) {
  std::string out;
  std::istringstream in(query);
  for (std::string p; std::getline(in, p, '&');) {
    const std::size_t eq = p.find('=');
    out += (out.empty() ? "?" : "&") + p.substr(0, eq) + (eq == std::string::npos ? "" : "=?");
  }
  return out;
}

struct Expected {
  std::string digest;
  std::string error;
  std::uint64_t affected = 0, sent = 0, examined = 0;
  std::map<std::string, std::string> internal;
};

Expected Expect(const Json& r) {
  Expected x;
  const std::string method = r["method"], path = r["path"], query = r["query"], body = r["body"];
  const EsPath esPath(path);
  HttpMethod m = HttpMethod::kGet;
  for (HttpMethod c :
       {HttpMethod::kGet, HttpMethod::kHead, HttpMethod::kPost, HttpMethod::kPut, HttpMethod::kDelete}) {
    if (MethodName(c) == method) m = c;
  }
  AppendDigest(m, esPath, x.digest);
  const bool bulk = path.ends_with("/_bulk");
  const bool msearch = path.ends_with("/_msearch");
  const bool search = path.ends_with("/_search") || path.ends_with("/_count") ||
                      path.ends_with("/_delete_by_query") || path.ends_with("/_update_by_query");
  const bool shaped = bulk || msearch || search;
  if (shaped) x.digest += Params(query);
  if (search && !body.empty()) x.digest += " " + Shape(Json::parse(body));
  if (msearch) {
    std::vector<std::string> shapes;
    const std::vector<Json> lines = Lines(body);
    for (std::size_t i = 1; i < lines.size(); i += 2) {
      const std::string s = Shape(lines[i]);
      if (std::find(shapes.begin(), shapes.end(), s) == shapes.end()) shapes.push_back(s);
    }
    for (const std::string& s : shapes) x.digest += " " + s;
  }
  if (bulk) {
    std::vector<std::string> pairs;
    const std::vector<Json> lines = Lines(body);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string action = lines[i].begin().key();
      const Json& meta = lines[i].begin().value();
      const std::string pair =
          meta.contains("_index") ? action + "(" + meta["_index"].get<std::string>() + ")" : action;
      if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) pairs.push_back(pair);
      ++x.affected;
      if (action != "delete") ++i;
    }
    for (const std::string& p : pairs) x.digest += " " + p;
  }

  const int status = r["status"];
  const Json& a = r["answer"];
  if (status >= 400) {
    x.error =
        a.is_object() && a.contains("error") ? a["error"]["type"].get<std::string>() : std::to_string(status);
    return x;
  }
  if (!shaped || !a.is_object()) return x;
  if (a.contains("took")) x.internal["took_ms"] = std::to_string(a["took"].get<int>());
  std::uint64_t failed = 0;
  bool timedOut = false;
  std::uint64_t shardsFailed = 0;
  auto searchPart = [&](const Json& s) {
    if (s.contains("hits")) {
      x.sent += s["hits"]["hits"].size();
      x.examined += s["hits"]["total"]["value"].get<std::uint64_t>();
    }
    if (s.contains("count")) x.examined += s["count"].get<std::uint64_t>();
    if (s.contains("total")) x.examined += s["total"].get<std::uint64_t>();
    if (s.value("timed_out", false)) timedOut = true;
    if (s.contains("_shards")) shardsFailed += s["_shards"]["failed"].get<std::uint64_t>();
  };
  searchPart(a);
  for (const char* k : {"deleted", "updated", "created"}) {
    if (a.contains(k)) x.affected += a[k].get<std::uint64_t>();
  }
  if (a.contains("items")) {
    for (const Json& item : a["items"]) {
      const int s = item.begin().value()["status"];
      if (s < 200 || s >= 300) ++failed;
    }
  }
  bool msearchFailed = false;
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

std::string OpaqueId(const query::QueryEvent& e) {
  for (const query::Tag& t : e.Tags()) {
    if (t.Name == "opaque_id") return t.Value;
  }
  return {};
}

TEST(EsClientCaptureTest, EveryRequestOfTheRealClientBecomesTheEventItsRecordDescribes) {
  const Json record = LoadRecord();
  const Json& requests = record["requests"];
  ASSERT_GE(requests.size(), 10u);
  for (tcp::CapSyncMode mode : {tcp::CapSyncMode::Sync, tcp::CapSyncMode::Async}) {
    SCOPED_TRACE(mode == tcp::CapSyncMode::Sync ? "sync" : "async");
    const Decoded run = DecodeCapture(record["server"], mode);
    std::map<std::string, const query::QueryEvent*> byId;
    for (const auto& e : run.events) {
      EXPECT_TRUE(byId.emplace(OpaqueId(*e), e.get()).second) << "two events for " << OpaqueId(*e);
    }
    EXPECT_EQ(run.events.size(), requests.size());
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
      EXPECT_FALSE(e.DigestIsTruncated());
      EXPECT_EQ(e.QueryID(), host::IDFromString(x.digest));
      EXPECT_EQ(e.Error(), x.error);
      EXPECT_EQ(e.AffectedRows(), x.affected);
      EXPECT_EQ(e.SentRows(), x.sent);
      EXPECT_EQ(e.ExaminedRows(), x.examined);
      EXPECT_EQ(internal->Internal(), x.internal);
      EXPECT_EQ(e.User(), r["user"].get<std::string>());
      EXPECT_TRUE(e.ApplicationName().starts_with("elasticsearch-js/")) << e.ApplicationName();
      const std::string query = r["query"];
      const std::string line = r["method"].get<std::string>() + " " + r["path"].get<std::string>() +
                               (query.empty() ? "" : "?" + query) + " HTTP/1.1";
      const std::string body = r["body"];
      EXPECT_EQ(e.Text(), body.empty() ? line : line + "\n" + body);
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
    EXPECT_LT(idOfDigest.size(), requests.size());
  }
}

}  // namespace
}  // namespace qv::es
