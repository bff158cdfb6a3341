// The capgen tool: the reference capture stays the same file, the realistic one is the same for the
// same seed, and what the agent's offline report decodes from it is what its truth file says it wrote.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "capture/capture_files.h"

namespace qv::capture {
namespace {

using Json = nlohmann::json;
using testing::ScratchDir;

std::string binary(const std::string& path) { return std::string(std::getenv("QV_BINARY_DIR")) + path; }

int run(const std::string& cmd) {
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Json readJson(const std::string& path) { return Json::parse(slurp(path)); }

TEST(Capgen, ReferenceCaptureIsTheSameFileAsEver) {
  // Benchmark tables of earlier rounds were measured on this file: a change to the default mix would make
  // them incomparable without anyone noticing.
  ScratchDir dir;
  const std::string out = dir.File("ref.pcap");
  ASSERT_EQ(run(binary("/tools/capgen/capgen") + " -o " + out + " --frames 5000 --seed 1 2>/dev/null"), 0);
  const std::string bytes = slurp(out);
  EXPECT_EQ(bytes.size(), 4'875'462u);
  EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())),
            203941058u);
}

TEST(Capgen, ClusterMixIsDeterministicFromItsSeed) {
  ScratchDir dir;
  const std::string gen = binary("/tools/capgen/capgen") + " --mix=cluster --frames 3000 --concurrency 40";
  ASSERT_EQ(run(gen + " --seed 5 -o " + dir.File("a.pcap") + " 2>/dev/null"), 0);
  ASSERT_EQ(run(gen + " --seed 5 -o " + dir.File("b.pcap") + " 2>/dev/null"), 0);
  ASSERT_EQ(run(gen + " --seed 6 -o " + dir.File("c.pcap") + " 2>/dev/null"), 0);
  EXPECT_EQ(slurp(dir.File("a.pcap")), slurp(dir.File("b.pcap")));
  EXPECT_EQ(slurp(dir.File("a.pcap.truth.json")), slurp(dir.File("b.pcap.truth.json")));
  EXPECT_NE(slurp(dir.File("a.pcap")), slurp(dir.File("c.pcap")));
}

TEST(Capgen, ReportDecodesWhatTheTruthFileSaysWasWritten) {
  ScratchDir dir;
  const std::string cap = dir.File("cluster.pcap");
  ASSERT_EQ(
      run(binary("/tools/capgen/capgen") + " --mix=cluster --frames 40000 --concurrency 300 --seed 3 -o " +
          cap + " --truth " + dir.File("truth.json") + " 2>" + dir.File("capgen.err")),
      0)
      << slurp(dir.File("capgen.err"));
  ASSERT_EQ(run(binary("/src/agent/qv-es-query") + " report --binding=10.0.0.5:9200 --format=json --output=" +
                dir.File("report.json") + " " + cap + " 2>" + dir.File("report.err")),
            0)
      << slurp(dir.File("report.err"));
  const Json truth = readJson(dir.File("truth.json"));
  const Json report = readJson(dir.File("report.json"));

  // The generator still makes the mix it promises: every family, shown and hidden errors, resets.
  for (const char* verb : {"search", "bulk", "msearch", "get", "mget", "index", "count", "scroll",
                           "async_search", "sql", "cat", "cluster", "nodes"}) {
    EXPECT_GT(truth["verbs"].value(verb, Json::object()).value("count", 0), 0) << verb;
  }
  for (const char* error :
       {"404", "index_not_found_exception", "es_rejected_execution_exception", "parsing_exception",
        "timed_out", "shard_failures", "bulk_item_errors", "msearch_item_errors"}) {
    EXPECT_GT(truth["errors"].value(error, 0), 0) << error;
  }
  EXPECT_GT(truth["client_resets"].get<int>(), 0);
  EXPECT_GT(truth["pipelined_requests"].get<int>(), 0);
  EXPECT_GT(truth["answers"]["gzip"].get<int>(), 0);
  EXPECT_GT(truth["answers"]["chunked"].get<int>(), 0);
  EXPECT_GT(truth["gzip_requests"].get<int>(), 0);
  EXPECT_EQ(truth["file"]["max_open_connections"].get<int>(), 300);

  // Exchanges per verb, and per verb and error code, as written.
  EXPECT_EQ(report["totals"]["exchanges"], truth["exchanges"]);
  std::set<std::string> verbs;
  for (const auto& [verb, v] : truth["verbs"].items()) verbs.insert(verb);
  for (const auto& [verb, v] : report["verbs"].items()) verbs.insert(verb);
  for (const std::string& verb : verbs) {
    const Json want = truth["verbs"].value(verb, Json::object());
    const Json got = report["verbs"].value(verb, Json::object());
    EXPECT_EQ(got.value("count", 0), want.value("count", 0)) << verb;
    EXPECT_EQ(got.value("error_count", 0), want.value("error_count", 0)) << verb;
    EXPECT_EQ(got.value("errors", Json::object()), want.value("errors", Json::object())) << verb;
  }
  EXPECT_EQ(report["errors"], truth["errors"]);

  // The bytes of every request and answer, heads and bodies, summed over the shapes.
  std::uint64_t requestBytes = 0, responseBytes = 0, wantRequest = 0, wantResponse = 0;
  for (const Json& s : report["shapes"]) {
    requestBytes += s["bytes"]["requests"].get<std::uint64_t>();
    responseBytes += s["bytes"]["responses"].get<std::uint64_t>();
  }
  for (const auto& [verb, v] : truth["verbs"].items()) {
    wantRequest += v["request_bytes"].get<std::uint64_t>();
    wantResponse += v["response_bytes"].get<std::uint64_t>();
  }
  EXPECT_EQ(requestBytes, wantRequest);
  EXPECT_EQ(responseBytes, wantResponse);

  // Only the answers cut by a client's reset are lost; nothing is skipped or unreadable.
  EXPECT_EQ(report["capture"]["exchanges_lost_other"], truth["client_resets"]);
  EXPECT_EQ(report["capture"]["exchanges_lost_gap"].get<int>(), 0);
  EXPECT_EQ(report["capture"]["messages_unparseable"].get<int>(), 0);
  EXPECT_EQ(report["capture"]["bytes_skipped"].get<int>(), 0);
}

}  // namespace
}  // namespace qv::capture
