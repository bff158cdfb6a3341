// The HTML report of the real client's capture, opened from disk in headless Chromium (driven over the
// DevTools protocol by html_check.js): no console error, no request leaves the file, one table row per
// shape with the JSON report's count, an SVG histogram per shape, and a working sort. The screenshot
// stays in the build folder (report-html/report.png).

#include "report/html_report.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "es/es_query_event.h"
#include "report/aggregator.h"
#include "report/report_command.h"
#include "report/report_document.h"

namespace qv::report {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : ".";
}

std::string Output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(HtmlReportTest, ThePageShowsEveryShapeOfTheJsonReportAndFetchesNothing) {
  const std::string chromium = "/usr/bin/chromium";
  if (::access(chromium.c_str(), X_OK) != 0)
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps)";
  // Under the build folder when run by ctest; a bare run keeps its artefacts out of the source tree.
  const char* build = std::getenv("QV_BINARY_DIR");
  const fs::path dir = (build ? fs::path(build) : fs::temp_directory_path()) / "report-html";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string capture = Env("QV_SOURCE_DIR") + "/testdata/es_client.pcap";
  std::ifstream recordIn(Env("QV_SOURCE_DIR") + "/testdata/es_client_record.json");
  const std::string binding = Json::parse(recordIn)["server"];
  const std::string json = (dir / "report.json").string(), html = (dir / "report.html").string();
  ASSERT_EQ(RunReport({"--binding=" + binding, "--format=json", "--output=" + json, capture}), 0);
  ASSERT_EQ(RunReport({"--binding=" + binding, "--format=html", "--output=" + html, capture}), 0);
  std::ifstream jsonIn(json);
  const Json doc = Json::parse(jsonIn);
  ASSERT_GT(doc["shapes"].size(), 1u);

  const std::string out = Output("node --experimental-websocket --no-warnings " + Env("QV_SOURCE_DIR") +
                                 "/tests/report/html_check.js " + chromium + " " + html + " " +
                                 (dir / "report.png").string() + " " + (dir / "profile").string() + " 2>&1");
  Json found;
  ASSERT_NO_THROW(found = Json::parse(out)) << out;
  ASSERT_FALSE(found.contains("error")) << out;
  EXPECT_TRUE(found["errors"].empty()) << found["errors"];
  EXPECT_TRUE(found["requests"].empty()) << found["requests"];

  std::map<std::string, std::uint64_t> want, got;
  for (const Json& s : doc["shapes"]) want[s["query_id"]] = s["count"];
  for (const Json& s : found["shapes"]) EXPECT_TRUE(got.emplace(s["query_id"], s["count"]).second);
  EXPECT_EQ(got, want);
  ASSERT_EQ(found["histograms"].size(), want.size());
  for (const auto& [id, n] : want) EXPECT_GT(found["histograms"][id].get<int>(), 0) << id;
  const std::vector<std::uint64_t> sorted = found["sorted"];
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end())) << found["sorted"];
  EXPECT_GT(fs::file_size(dir / "report.png"), 1000u);
}

// The worst a page of 100 shapes gets: long digests and examples, an hour of seconds, many clients and
// users, every latency bucket. Texts from the capture are markup-escaped.
TEST(HtmlReportTest, AHundredShapesOfAnHourStayUnderFiveMegabytesAndTheirTextsStayText) {
  Aggregator agg;
  const std::string injected = "<script>alert(1)</script>";
  for (int shape = 0; shape < 100; ++shape) {
    for (int i = 0; i < 720; ++i) {
      es::EsQueryEvent e;
      std::string& b = e.Buffer();
      b = "POST /{index}/_search " + injected + std::string(400, 'd') + std::to_string(shape);
      e.MarkDigest(true);
      b += "logs-" + std::to_string(i % 30) + ",metrics-" + std::to_string(shape);
      e.MarkDatabase();
      b += "user-" + std::to_string(i % 300);
      e.MarkUser();
      e.MarkApplicationName();
      b += "10.0." + std::to_string(i % 250) + "." + std::to_string(shape) + ":5000";
      e.MarkOrigin();
      b += injected + std::string(4000, 'x');
      e.SetQueryID(static_cast<std::uint64_t>(shape) + 1);
      e.SetVerb("search");
      e.SetTimestamp(query::TimePoint(std::chrono::seconds(1765958400 + i * 5 + shape % 5)));
      e.SetDuration(std::chrono::microseconds(1 + (std::uint64_t{1} << (i % 32)) % 4000000000u));
      if (i % 7 == 0) e.SetError("error_" + std::to_string(i % 20));
      agg.Add(e);
    }
  }
  const std::string page =
      RenderHtml(ReportDocument(agg, {}, {{"x.pcap"}, "10.0.0.5:9200", RankBy::kTime, 0}));
  EXPECT_LT(page.size(), 5u << 20);
  EXPECT_EQ(page.find(injected), std::string::npos);
  EXPECT_NE(page.find(HtmlEscape(injected)), std::string::npos);
  EXPECT_EQ(HtmlEscape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&#39;");
}

}  // namespace
}  // namespace qv::report
