// `qv-es-query report` end to end over captures: the real client's capture (testdata/es_client.pcap,
// with the client's own record of every request) must give a JSON report whose counts per verb, error
// code and shape are the record's and whose percentiles are those of the exchanges' exact durations;
// damaged, empty, compressed and multi-interface captures give a clear outcome.

#include "report/report_command.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/es_sim.h"
#include "es/es_decoder.h"
#include "es/es_endpoint.h"
#include "query/http_exchange.h"
#include "support/temp_dir.h"
#include "tcp/tcp_test_support.h"

namespace qv::report {
namespace {

using Json = nlohmann::json;
using CodeCounts = std::map<std::string, std::uint64_t>;
namespace fs = std::filesystem;

// Resolves a path under the source tree named by QV_SOURCE_DIR; when that variable is unset it
// falls back to the working directory, so a bare run from the source root still finds testdata.
std::string SourcePath(const std::string& rel) {
  const char* src = std::getenv("QV_SOURCE_DIR");
  return std::string(src ? src : ".") + "/" + rel;
}

using qv::testing::ReadFile;

// Writes in binary mode so that zero bytes and line endings in capture data stay exact; the
// temporary stream flushes and closes at the end of the statement.
void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Each test gets a scratch directory and the real client's record, loaded fresh before the test;
// the record supplies the server binding and the expected requests.
class ReportCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at once from sharing files;
    // TearDown removes the directory whole.
    dir_ = fs::temp_directory_path() / ("qv-report-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    record_ = Json::parse(ReadFile(SourcePath("testdata/es_client_record.json")));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs the report in JSON over `captures`; the document, or null when the status is not 0.
  Json Report(std::vector<std::string> captures, std::string binding = "", int* status = nullptr) {
    // An empty binding means the server from the client's record, so a case names a binding only
    // to point the report at traffic the capture lacks.
    if (binding.empty()) binding = record_["server"].get<std::string>();
    std::vector<std::string> args = {"--binding=" + binding, "--format=json", "--output=" + Path("out.json")};
    args.insert(args.end(), captures.begin(), captures.end());
    // Removing the previous output first means a document parsed after a zero status is this
    // run's, never one left by an earlier case.
    fs::remove(Path("out.json"));
    const int rc = RunReport(args);
    if (status) *status = rc;
    // A nonzero status gives a null Json, which callers must not index as a report.
    return rc == 0 ? Json::parse(ReadFile(Path("out.json"))) : Json();
  }

  fs::path dir_;
  Json record_;
};

// The error code the client's record implies, as every test over the real client reads it.
std::string ExpectedErrorCode(const Json& r) { return e2e::ExpectedError(e2e::Json::parse(r.dump())); }

// Turns the record's method text into the HttpMethod whose MethodName matches among the five
// candidates, then asks EndpointFamily for the verb of that method and path; text matching no
// candidate is treated as GET.
std::string ExpectedVerb(const Json& r) {
  const std::string method = r["method"];
  es::HttpMethod m = es::HttpMethod::kGet;
  for (es::HttpMethod c : {es::HttpMethod::kGet, es::HttpMethod::kHead, es::HttpMethod::kPost,
                           es::HttpMethod::kPut, es::HttpMethod::kDelete}) {
    if (es::MethodName(c) == method) m = c;
  }
  return std::string(es::EndpointFamily(m, es::EsPath(r["path"].get<std::string>())));
}

// The events the decoder makes of the capture, on their own (no report code): query ID and duration
// by the request's X-Opaque-Id.
struct Exchange {
  // Shape id the decoder gave the exchange; the report's shapes are keyed by its decimal text.
  std::uint64_t queryId;
  // The event's duration count divided by 1000 and truncated, the unit the report's latency_us
  // fields are compared in.
  std::uint32_t us;
  // Byte counts come only from HttpExchange events; any other event kind contributes zero to both.
  std::uint64_t requestBytes;
  std::uint64_t responseBytes;
};
std::map<std::string, Exchange> DecodedExchanges(const std::string& server) {
  auto events = MakeChan<std::shared_ptr<query::QueryEvent>>(1000);
  const std::size_t colon = server.rfind(':');
  auto sniffer = tcp::TcpConnectionSniffer::New(
      "report-test", tcp::testing::OpenCapture(SourcePath("testdata/es_client.pcap")),
      {*tcp::TcpAddr::FromText(server.substr(0, colon),
                               static_cast<std::uint16_t>(std::stoi(server.substr(colon + 1))))},
      es::NewEsDecodingHandlerFactory({.events = events, .counters = std::make_shared<es::DecodeCounters>()}),
      true);
  sniffer->SetSyncMode(tcp::CapSyncMode::Sync);
  sniffer->Run(100);
  std::map<std::string, Exchange> out;
  while (auto e = events->TryRecv()) {
    std::string id;
    // The key is the last tag's value; an event with no tags lands under the empty key, where
    // later ones overwrite it.
    for (const query::Tag& t : (*e)->Tags()) id = t.Value;
    const auto* x = dynamic_cast<const query::HttpExchange*>(e->get());
    out[id] = {(*e)->QueryID(), static_cast<std::uint32_t>((*e)->Duration().count() / 1000),
               x ? x->RequestBytes() : 0, x ? x->ResponseBytes() : 0};
  }
  return out;
}

// Nearest-rank percentile: sort, then take the element at the 1-based rank ceil(p·n), clamped to
// at least 1. With 10 durations, p=0.5 gives rank 5 (v[4]), p=0.95 gives ceil(9.5)=10 (v[9], the
// maximum), and p=0.999 also gives 10.
std::uint32_t NearestRank(std::vector<std::uint32_t> v, double p) {
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::max<std::size_t>(rank, 1) - 1];
}

// Builds every expected count, error tally, byte sum and duration list by joining the record's
// requests with the decoded exchanges on the request id, then checks the JSON report against them.
TEST_F(ReportCommandTest, TheRealClientsCaptureGivesTheClientsCountsAndExactPercentiles) {
  const Json doc = Report({SourcePath("testdata/es_client.pcap")});
  ASSERT_TRUE(doc.is_object());
  const Json& requests = record_["requests"];
  const std::map<std::string, Exchange> decoded = DecodedExchanges(record_["server"]);
  // One decoded exchange per recorded request, so the join below finds exactly one exchange per
  // id.
  ASSERT_EQ(decoded.size(), requests.size());

  std::map<std::string, std::uint64_t> verbs, errors;
  std::map<std::string, std::map<std::string, std::uint64_t>> verbErrors;
  std::map<std::string, std::uint64_t> shapeCounts;  // by query ID (decimal)
  std::map<std::string, std::map<std::string, std::uint64_t>> shapeErrors;
  std::map<std::string, std::vector<std::uint32_t>> shapeDurations;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> shapeBytes;
  std::vector<std::uint32_t> durations;
  for (const Json& r : requests) {
    const std::string verb = ExpectedVerb(r), code = ExpectedErrorCode(r);
    ++verbs[verb];
    // at() throws when a recorded id was never decoded, which fails the test instead of inserting
    // an empty exchange.
    const Exchange& x = decoded.at(r["id"].get<std::string>());
    const std::string qid = std::to_string(x.queryId);
    ++shapeCounts[qid];
    shapeDurations[qid].push_back(x.us);
    shapeBytes[qid].first += x.requestBytes;
    shapeBytes[qid].second += x.responseBytes;
    durations.push_back(x.us);
    // An empty code means the request succeeded; only errored requests are tallied, overall, per
    // verb and per shape.
    if (!code.empty()) {
      ++errors[code];
      ++verbErrors[verb][code];
      ++shapeErrors[qid][code];
    }
  }

  const Json& t = doc["totals"];
  EXPECT_EQ(t["exchanges"], requests.size());
  // The same error tally must appear both in the totals and at the top level of the document.
  EXPECT_EQ(t["errors"].get<CodeCounts>(), errors);
  EXPECT_EQ(doc["errors"].get<CodeCounts>(), errors);
  EXPECT_TRUE(doc["report"]["percentiles_exact"].get<bool>());
  const std::map<std::string, double> quantiles = {
      {"p50", 0.5}, {"p95", 0.95}, {"p99", 0.99}, {"p999", 0.999}};
  // Exact equality holds only because the report claims exact percentiles, checked just above;
  // nearest-rank over the full list is that definition.
  for (const auto& [name, p] : quantiles) EXPECT_EQ(t["latency_us"][name], NearestRank(durations, p)) << name;
  EXPECT_EQ(t["latency_us"]["max"], *std::max_element(durations.begin(), durations.end()));

  ASSERT_EQ(doc["verbs"].size(), verbs.size());
  for (const auto& [verb, n] : verbs) {
    SCOPED_TRACE(verb);
    EXPECT_EQ(doc["verbs"][verb]["count"], n);
    EXPECT_EQ(doc["verbs"][verb]["errors"].get<CodeCounts>(), verbErrors[verb]);
  }
  // Shapes arrive as an array; their query_id text matches the decimal keys built from queryId.
  ASSERT_EQ(doc["shapes"].size(), shapeCounts.size());
  for (const Json& s : doc["shapes"]) {
    const std::string qid = s["query_id"];
    SCOPED_TRACE(qid + " " + s["digest"].get<std::string>());
    EXPECT_EQ(s["count"], shapeCounts[qid]);
    EXPECT_EQ(s["errors"].get<CodeCounts>(), shapeErrors[qid]);
    EXPECT_EQ(s["bytes"]["requests"], shapeBytes[qid].first);
    EXPECT_EQ(s["bytes"]["responses"], shapeBytes[qid].second);
    EXPECT_GT(s["bytes"]["requests"].get<std::uint64_t>(), 0u);
    for (const char* name : {"p50", "p95", "p99"}) {
      EXPECT_EQ(s["latency_us"][name], NearestRank(shapeDurations[qid], quantiles.at(name))) << name;
    }
  }
  // A clean capture of the whole client run must report no lost exchanges, uncaptured bytes,
  // unparseable messages, dropped events or notes.
  const Json& c = doc["capture"];
  EXPECT_EQ(c["exchanges_lost_gap"], 0);
  EXPECT_EQ(c["bytes_uncaptured"], 0);
  EXPECT_EQ(c["messages_unparseable"], 0);
  EXPECT_EQ(c["events_dropped"], 0);
  EXPECT_TRUE(c["notes"].empty()) << c["notes"];
  EXPECT_GT(t["connections"].get<int>(), 0);
  EXPECT_GT(t["bytes"]["requests"].get<int>(), 0);
}

// The same capture as pcapng with two interfaces: records alternate between them.
std::string AsPcapngWithTwoInterfaces(const std::string& pcap) {
  // Reads a 32-bit field in host byte order; the pcap in testdata is read as-is, and the pcapng
  // written below uses the same native order for its magic and every field, so the output stays
  // self-consistent.
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, pcap.data() + at, 4);
    return v;
  };
  std::string out;
  auto put32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&](std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  // The classic pcap global header is 24 bytes, with the link type at offset 20.
  const std::uint32_t link = u32(20);
  // Section header block: type, total length 28, byte-order magic, version 1.0, section length -1
  // as two all-ones words (unknown), then the length again as its trailer.
  put32(0x0A0D0D0A), put32(28), put32(0x1A2B3C4D), put16(1), put16(0), put32(0xffffffff), put32(0xffffffff),
      put32(28);
  // Two interface description blocks of 20 bytes each, both with the capture's link type, reserved
  // zero, snap length 0, and the trailing length.
  for (int i = 0; i < 2; ++i)
    put32(1), put32(20), put16(static_cast<std::uint16_t>(link)), put16(0), put32(0), put32(20);
  int iface = 0;
  // Each pcap record is a 16-byte header (seconds, microseconds, captured length, original length)
  // followed by the captured bytes; the loop ends when fewer than 16 bytes remain.
  for (std::size_t at = 24; at + 16 <= pcap.size();) {
    const std::uint32_t sec = u32(at), usec = u32(at + 4), caplen = u32(at + 8), len = u32(at + 12);
    // Microseconds, the resolution pcapng assumes when an interface carries no resolution option;
    // 2 s and 5 µs give 2000005.
    const std::uint64_t ts = std::uint64_t{sec} * 1000000 + usec;
    // Packet data is padded to a multiple of 4: a caplen of 61 pads to 64, so the block length is
    // 96.
    const std::uint32_t padded = (caplen + 3) & ~3u;
    // Enhanced packet block: type 6, total length (28 bytes of header plus 4 of trailer plus
    // padded data), interface, timestamp high and low words, captured and original lengths.
    put32(6), put32(32 + padded), put32(static_cast<std::uint32_t>(iface)),
        put32(static_cast<std::uint32_t>(ts >> 32)), put32(static_cast<std::uint32_t>(ts)), put32(caplen),
        put32(len);
    out.append(pcap, at + 16, caplen);
    out.append(padded - caplen, '\0');
    put32(32 + padded);
    // Records alternate between interfaces 0 and 1, so both interfaces carry traffic.
    iface ^= 1;
    at += 16 + caplen;
  }
  return out;
}

TEST_F(ReportCommandTest, DamagedEmptyCompressedAndMultiInterfaceCapturesHaveAClearOutcome) {
  const std::string pcap = ReadFile(SourcePath("testdata/es_client.pcap"));
  ASSERT_GT(pcap.size(), 1000u);
  const std::uint64_t all = record_["requests"].size();
  // Cuts at two thirds plus 7 bytes, most likely inside a record, so the last exchanges are lost.
  WriteFile(Path("truncated.pcap"), std::string_view(pcap).substr(0, pcap.size() * 2 / 3 + 7));
  WriteFile(Path("empty.pcap"), "");
  // Exactly the 24-byte global header: a valid capture with no records.
  WriteFile(Path("header-only.pcap"), std::string_view(pcap).substr(0, 24));
  WriteFile(Path("two-interfaces.pcapng"), AsPcapngWithTwoInterfaces(pcap));
  WriteFile(Path("garbage.pcap"), "this is not a capture at all");
  {
    gzFile gz = gzopen(Path("capture.pcap.gz").c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    // gzwrite takes an unsigned length, so the whole capture is written in one call.
    gzwrite(gz, pcap.data(), static_cast<unsigned>(pcap.size()));
    gzclose(gz);
  }
  const std::string gz = ReadFile(Path("capture.pcap.gz"));
  // Half of the compressed stream, so decompression ends before the stream's trailer.
  WriteFile(Path("cut.pcap.gz"), std::string_view(gz).substr(0, gz.size() / 2));

  // One capture scenario: its files, binding, expected status, bounds on the exchange count, and a
  // note the report must carry.
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string binding;  // empty: the server's
    int status;
    std::uint64_t minExchanges, maxExchanges;
    const char* note;  // a note the report must carry; empty: none
  };
  // Readable captures, including damaged ones, exit 0 with bounded counts and an explanatory note;
  // a file that cannot be read as a capture exits 1.
  const Case cases[] = {
      {"gzip", {Path("capture.pcap.gz")}, "", 0, all, all, ""},
      {"pcapng, two interfaces", {Path("two-interfaces.pcapng")}, "", 0, all, all, ""},
      {"two captures add up",
       {Path("two-interfaces.pcapng"), Path("capture.pcap.gz")},
       "",
       0,
       2 * all,
       2 * all,
       ""},
      {"truncated", {Path("truncated.pcap")}, "", 0, 1, all - 1, "truncated"},
      {"truncated gzip", {Path("cut.pcap.gz")}, "", 0, 0, all - 1, "gzip"},
      {"header only", {Path("header-only.pcap")}, "", 0, 0, 0, "no exchanges"},
      {"no traffic for the binding",
       {SourcePath("testdata/es_client.pcap")},
       "127.0.0.1:1",
       0,
       0,
       0,
       "no exchanges"},
      {"empty file", {Path("empty.pcap")}, "", 1, 0, 0, ""},
      {"not a capture", {Path("garbage.pcap")}, "", 1, 0, 0, ""},
      {"missing file", {Path("missing.pcap")}, "", 1, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    const Json doc = Report(c.files, c.binding, &status);
    ASSERT_EQ(status, c.status);
    // A failed run gives a null document, so only its status is checked.
    if (status != 0) continue;
    const std::uint64_t n = doc["totals"]["exchanges"];
    EXPECT_GE(n, c.minExchanges);
    EXPECT_LE(n, c.maxExchanges);
    // The notes are dumped to JSON text so that one substring search covers every note at once.
    const std::string notes = doc["capture"]["notes"].dump();
    // A note whose first character is not zero is expected; an empty note requires an empty notes
    // array.
    if (*c.note) {
      EXPECT_NE(notes.find(c.note), std::string::npos) << notes;
    } else {
      EXPECT_EQ(doc["capture"]["notes"].size(), 0u) << notes;
    }
  }
}

// Missing binding or capture, a bad format, an unknown --by, a negative --top, an unparseable
// --since, an unknown flag and an unwritable output each end with status 1, while --help alone
// succeeds.
TEST_F(ReportCommandTest, BadOptionsEndWithStatusOne) {
  const std::string capture = SourcePath("testdata/es_client.pcap");
  const std::vector<std::vector<std::string>> cases = {
      {capture},                                              // no binding
      {"--binding=127.0.0.1:9200"},                           // no capture
      {"--binding=127.0.0.1:9200", "--format=xml", capture},  // bad format
      {"--binding=127.0.0.1:9200", "--by=speed", capture},
      {"--binding=127.0.0.1:9200", "--top=-1", capture},
      {"--binding=127.0.0.1:9200", "--since=yesterday", capture},
      {"--binding=127.0.0.1:9200", "--colour", capture},
      {"--binding=127.0.0.1:9200", "--output", "/nonexistent-dir/x.json", capture},
  };
  for (const auto& args : cases) EXPECT_EQ(RunReport(args), 1) << ::testing::PrintToString(args);
  EXPECT_EQ(RunReport({"--help"}), 0);
}

}  // namespace
}  // namespace qv::report
