// The HTML report of the real client's capture, opened from disk in headless Chromium (driven over the
// DevTools protocol by html_check.js): no console error, no request leaves the file, one table row per
// shape with the JSON report's count, an SVG histogram per shape, and a working sort. The screenshot
// stays in the build folder (report-html/report.png).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "report/report_command.h"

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
  const fs::path dir = fs::path(Env("QV_BINARY_DIR")) / "report-html";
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

}  // namespace
}  // namespace qv::report
