// Writes the seed corpus of es_decode_fuzz: sequences of the sniffer's calls that carry well-formed
// HTTP exchanges (every framing the decoder knows) with reordering, retransmission and loss, in the
// step format of es_decode_fuzz.cc. With a record of a real client's calls (tools/es-sim writes one),
// each recorded request and its answer becomes a seed too, and the recorded bodies fill a pipeline.
//
//   make_es_corpus DIR [RECORD.json]

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

// The longest payload of one step.
constexpr std::size_t kMaxSegment = 4096;

class Steps {
 public:
  // A segment of a direction, placed from the end of what the direction sent so far: 0 there, 1 back
  // by `arg` bytes, 2 ahead by `arg` bytes.
  Steps& Seg(bool request, const std::string& payload, std::uint8_t place = 0, std::uint8_t arg = 0) {
    if (place == 0 && payload.size() > kMaxSegment) {
      // In order, as a sender cuts it.
      for (std::size_t off = 0; off < payload.size(); off += kMaxSegment)
        Seg(request, payload.substr(off, kMaxSegment));
      return *this;
    }
    out_.push_back(request ? 0 : 1);
    out_.push_back(100);
    out_.push_back(place);
    if (place == 1 || place == 2) out_.push_back(arg);
    out_.push_back(static_cast<char>(payload.size() & 0xff));
    out_.push_back(static_cast<char>(payload.size() >> 8));
    out_ += payload;
    return *this;
  }
  Steps& Req(const std::string& p, std::uint8_t place = 0, std::uint8_t arg = 0) {
    return Seg(true, p, place, arg);
  }
  Steps& Rsp(const std::string& p, std::uint8_t place = 0, std::uint8_t arg = 0) {
    return Seg(false, p, place, arg);
  }
  Steps& Call(std::uint8_t step) {
    out_.push_back(static_cast<char>(step));
    out_.push_back(1);
    return *this;
  }
  const std::string& Bytes() const { return out_; }

 private:
  std::string out_;
};

std::string Gzip(const std::string& text) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The exchanges of a client record: request line, credentials, body as the client sent it (compressed
// when it did), and the answer it got.
std::vector<std::pair<std::string, std::string>> recordedExchanges(const std::string& path) {
  std::ifstream in(path);
  const nlohmann::json record = nlohmann::json::parse(in);
  std::vector<std::pair<std::string, std::string>> out;
  for (const nlohmann::json& r : record.at("requests")) {
    std::string target = r.at("path").get<std::string>();
    const std::string query = r.at("query").get<std::string>();
    if (!query.empty()) target += "?" + query;
    std::string body = r.at("body").get<std::string>();
    std::string fields = "Host: 127.0.0.1\r\nAuthorization: Basic YXBwLXVzZXI6YXBwLXBhc3M=\r\n";
    if (r.at("gzip").get<bool>()) {
      body = Gzip(body);
      fields += "Content-Encoding: gzip\r\n";
    }
    if (!body.empty())
      fields += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    const std::string answer = r.at("answer").dump();
    out.emplace_back(
        r.at("method").get<std::string>() + " " + target + " HTTP/1.1\r\n" + fields + "\r\n" + body,
        "HTTP/1.1 " + std::to_string(r.at("status").get<int>()) +
            " X\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(answer.size()) +
            "\r\n\r\n" + answer);
  }
  return out;
}

// A dashboard's search as a browser front end sends it: filters, a date histogram and nested terms
// aggregations. Its shape is far longer than a method and path.
std::string dashboardSearch() {
  std::string filters;
  for (int i = 0; i < 12; ++i) {
    filters +=
        std::string(i ? "," : "") + R"({"match_phrase":{"service.name":{"query":"svc-)" + std::to_string(i) +
        R"("}}},{"range":{"@timestamp":{"gte":"2026-12-17T00:00:00.000Z","lte":"now","format":"strict_date_optional_time"}}})";
  }
  return R"({"size":0,"track_total_hits":true,"query":{"bool":{"must":[],"filter":[)" + filters +
         R"(],"should":[],"must_not":[{"exists":{"field":"error.type"}}]}},"aggs":{"per_minute":{"date_histogram":)"
         R"({"field":"@timestamp","fixed_interval":"1m","time_zone":"UTC","min_doc_count":1},"aggs":{"hosts":)"
         R"({"terms":{"field":"host.name","size":10,"order":{"_count":"desc"}},"aggs":{"p95":{"percentiles":)"
         R"({"field":"duration","percents":[95,99]}}}}}}},"runtime_mappings":{},"stored_fields":["*"],)"
         R"("docvalue_fields":[{"field":"@timestamp","format":"date_time"}],"_source":{"excludes":[]}})";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: make_es_corpus DIR [RECORD.json]\n");
    return 2;
  }
  const std::string search =
      "POST /logs/_search HTTP/1.1\r\nHost: es\r\nContent-Length: 13\r\n\r\n{\"size\":100}\n";
  const std::string ok = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}";
  const std::string gz = Gzip(R"({"error":{"type":"index_not_found_exception"},"status":404})");
  // Shaped requests and answers read for their summaries.
  const std::string shaped = "{\"query\":{\"bool\":{\"filter\":[{\"terms\":{\"n\":[1,2]}}]}},\"size\":2}";
  const std::string hits =
      R"({"took":3,"timed_out":true,"_shards":{"failed":1},"hits":{"total":{"value":9},"hits":[{},{}]}})";
  const std::string msearch = "{}\n" + shaped + "\n{\"index\":\"b\"}\n{\"size\":0}\n";
  const std::string bulk = "{\"index\":{\"_index\":\"a\"}}\n{\"x\":1}\n{\"delete\":{\"_id\":\"2\"}}\n";
  const std::string bulkAnswer =
      R"({"took":5,"errors":true,"items":[{"index":{"status":400,"error":{}}},{"delete":{"status":200}}]})";
  auto request = [](const std::string& line, const std::string& body, const std::string& fields = "") {
    return line + " HTTP/1.1\r\n" + fields + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  auto answer = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  std::vector<Steps> seeds(12);
  seeds[9].Req(request("POST /logs/_search?size=2", shaped)).Rsp(answer(hits)).Call(5);
  seeds[10]
      .Req(request("POST /_msearch", msearch))
      .Rsp(answer(R"({"took":1,"responses":[{"error":{}},{"status":200}]})"));
  seeds[11]
      .Req(request("POST /_bulk", Gzip(bulk), "Content-Encoding: gzip\r\n"))
      .Rsp(answer(bulkAnswer))
      .Req(request("POST /x/_bulk", bulk))
      .Rsp(answer(bulkAnswer));
  seeds[0].Req(search).Rsp(ok).Call(5);
  seeds[1]
      .Req("GET /_cat/indices?v HTTP/1.1\r\nAuthorization: Basic dTpw\r\nX-Opaque-Id: a\r\n\r\n")
      .Rsp("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nT: 1\r\n\r\n");
  seeds[2]
      .Req("GET /nope/_doc/1 HTTP/1.1\r\n\r\n")
      .Rsp("HTTP/1.1 404 Not Found\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(gz.size()) + "\r\n\r\n" + gz);
  seeds[3]
      .Req("HEAD /logs HTTP/1.1\r\n\r\nGET /a/_doc/1 HTTP/1.1\r\n\r\n")
      .Rsp("HTTP/1.1 200 OK\r\ncontent-length: 9\r\n\r\n")
      .Rsp(ok);
  seeds[4]
      .Req("PUT /a/_doc/1 HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n")
      .Rsp("HTTP/1.1 100 Continue\r\n\r\n")
      .Req("{}")
      .Rsp("HTTP/1.1 201 Created\r\ncontent-length: 0\r\n\r\n");
  seeds[5].Req("GET / HTTP/1.1\r\n\r\n").Rsp("HTTP/1.0 200 OK\r\n\r\n{\"name\":1}").Call(3).Call(5);
  // Reordered, then retransmitted and overlapping, then a gap in an answer that the close ends.
  const auto tail = static_cast<std::uint8_t>(search.size() - 30);
  seeds[6]
      .Req(search.substr(0, 20))
      .Req(search.substr(30), 2, 10)
      .Req(search.substr(20, 10), 1, tail + 10)
      .Rsp(ok);
  seeds[7]
      .Req(search.substr(0, 40))
      .Req(search.substr(40))
      .Req(search.substr(30, 20), 1, static_cast<std::uint8_t>(search.size() - 30))
      .Rsp(ok.substr(0, 10))
      .Rsp(ok.substr(20), 2, 10)
      .Call(3);
  seeds[8].Req(std::string("\x16\x03\x01\x00\x10", 5) + "client hello").Call(5).Req(search).Rsp(ok);
  const std::string dashboard = dashboardSearch();
  seeds.emplace_back()
      .Req(request("POST /logs-*/_search?ignore_unavailable=true&preference=1734393600000", dashboard,
                   "Content-Type: application/json\r\n"))
      .Rsp(answer(hits));
  if (argc == 3) {
    Steps pipeline;
    for (const auto& [req, rsp] : recordedExchanges(argv[2])) {
      seeds.emplace_back().Req(req).Rsp(rsp).Call(5);
      pipeline.Req(req);
    }
    for (const auto& [req, rsp] : recordedExchanges(argv[2])) pipeline.Rsp(rsp);
    seeds.push_back(pipeline);
  }
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    std::ofstream(std::string(argv[1]) + "/es-seed-" + std::to_string(i), std::ios::binary)
        << seeds[i].Bytes();
  }
  return 0;
}
