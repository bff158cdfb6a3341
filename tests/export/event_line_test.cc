/*
 * Checks how one exchange becomes one JSON line for the event log. It covers which fields appear
 * and with what values, and how the request path keeps only query parameter names. It also checks
 * when optional fields and the body are left out, and that a body cut mid-character still parses.
 */
#include "export/event_line.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "export/exchange_event.h"

namespace qv::exporter {
namespace {

using testing::Exchange;
using testing::MakeEvent;

TEST(EventLine, PathLeavesOutTheQueryStringValues) {
  struct Case {
    std::string target, want;
  };
  // Each value is dropped but its name kept, and bare flags like v stay. Pieces with no name, or
  // with nothing at all (the =x and the empty one between &&), vanish, so /a?=x&&b= gives /a?b.
  const Case cases[] = {
      {"/logs/_search", "/logs/_search"},
      {"/logs/_search?q=secret&size=5", "/logs/_search?q&size"},
      {"/_cat/indices?v", "/_cat/indices?v"},
      {"/a?=x&&b=", "/a?b"},
      {"/", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(PathWithoutValues(c.target), c.want) << c.target;
}

TEST(EventLine, OneObjectWithTheExchangesFields) {
  Exchange x;
  x.status = 404;
  x.error = "index_not_found_exception";
  x.user = "alice";
  x.opaqueId = "job-7";
  const std::string line = EventLine(*MakeEvent(x), false);
  ASSERT_EQ(line.back(), '\n');
  // The only newline is the last byte, so each event takes exactly one line of the file.
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  const auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["ts"], "2026-12-17T08:03:06.123456Z");
  EXPECT_EQ(j["client"], "10.0.0.7:41000");
  EXPECT_EQ(j["server"], "10.0.0.5:9200");
  EXPECT_EQ(j["verb"], "search");
  EXPECT_EQ(j["index"], "logs-2026.12.17");
  EXPECT_EQ(j["method"], "POST");
  EXPECT_EQ(j["path"], "/logs-2026.12.17/_search?q&size");
  EXPECT_EQ(j["digest"], "POST /{index}/_search");
  EXPECT_EQ(j["query_id"], "42");
  EXPECT_EQ(j["status"], 404);
  EXPECT_EQ(j["error"], "index_not_found_exception");
  EXPECT_EQ(j["latency_us"], 1500);
  EXPECT_EQ(j["request_bytes"], 120);
  EXPECT_EQ(j["response_bytes"], 900);
  EXPECT_EQ(j["rows_sent"], 5);
  EXPECT_EQ(j["rows_examined"], 70);
  EXPECT_EQ(j["rows_affected"], 0);
  EXPECT_EQ(j["took_ms"], 1);
  EXPECT_EQ(j["user"], "alice");
  EXPECT_EQ(j["opaque_id"], "job-7");
  EXPECT_FALSE(j.contains("body"));
  // The q value from the request line must not leak through the path or any other field.
  EXPECT_EQ(line.find("secret"), std::string::npos);
}

TEST(EventLine, OptionalFieldsAbsentAndBodyOnlyWhenAsked) {
  Exchange x;
  // A negative took time counts as unknown, so took_ms is omitted, as are the empty error, user
  // and opaque id of the default Exchange.
  x.tookMs = -1;
  x.text += "\xff";  // a body head cut inside a character
  const auto plain = nlohmann::json::parse(EventLine(*MakeEvent(x), false));
  for (const char* absent : {"error", "took_ms", "user", "opaque_id", "body"}) {
    EXPECT_FALSE(plain.contains(absent)) << absent;
  }
  const auto withBody = nlohmann::json::parse(EventLine(*MakeEvent(x), true));
  // The stray byte is replaced rather than copied, which keeps the body valid for the JSON parser.
  EXPECT_EQ(withBody["body"], "{\"query\":{}}\xef\xbf\xbd");
}

}  // namespace
}  // namespace qv::exporter
