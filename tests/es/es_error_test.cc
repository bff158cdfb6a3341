/*
 * Checks ErrorTypeOf, which finds the type name of the error in a response body. It reads the
 * "type" of the top-level "error" object, or the name before '[' when "error" is a string. For
 * search_phase_execution_exception it reads the type of the first root cause instead, wherever
 * "root_cause" stands in the object. A body that is cut short, not JSON, nested too deeply, or
 * that has a type which is not a word-like string yields an empty string.
 */
#include "es/es_error.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::es {
namespace {

TEST(EsErrorTest, FindsTheTypeOfTheTopLevelError) {
  struct Case {
    std::string body;
    std::string type;
  };
  // The second body has spaces, a newline and a reason with escaped quotes and a '}' inside the
  // string, none of which may end the object. The fourth has an "error" nested under another key,
  // which is not top-level and is passed over.
  const Case cases[] = {
      {R"({"error":{"root_cause":[{"type":"shard_failure","reason":"x"}],"type":"index_not_found_exception",)"
       R"("reason":"no such index [logs]","index":"logs"},"status":404})",
       "index_not_found_exception"},
      {"{ \"status\" : 429 ,\n \"error\" : { \"reason\" : \"a \\\"quoted\\\" }\", \"type\" : "
       "\"es_rejected_execution_exception\" } }",
       "es_rejected_execution_exception"},
      {R"({"error":"IndexMissingException[[logs] missing]","status":404})", "IndexMissingException"},
      {R"({"took":3,"nested":{"error":{"type":"not_me"}},"error":{"type":"search_phase_execution_exception"}})",
       "search_phase_execution_exception"},
      // A failed search phase is named by its first root cause, wherever the cause stands.
      {R"({"error":{"root_cause":[{"type":"query_shard_exception","reason":"x"},{"type":"other"}],)"
       R"("type":"search_phase_execution_exception","reason":"all shards failed"},"status":400})",
       "query_shard_exception"},
      {R"({"error":{"type":"search_phase_execution_exception","root_cause":[{"reason":"r","type":"parse_exception"}]}})",
       "parse_exception"},
      {R"({"error":{"root_cause":[],"type":"search_phase_execution_exception"}})",
       "search_phase_execution_exception"},
      // Cut short before the type: nothing is guessed.
      {R"({"error":{"root_cause":[{"type":"shard_failure")", ""},
      {R"({"error":{"type":"index_not_found_exc)", ""},
      {R"({"found":false,"_index":"logs"})", ""},
      {R"({"error":{"type":"has spaces in it"}})", ""},
      {R"({"error":{"type":42}})", ""},
      {"not json", ""},
      {"", ""},
      {std::string(100, '[') + "]", ""},
  };
  // Failures print the body, since the table runs in one loop.
  for (const Case& c : cases) EXPECT_EQ(ErrorTypeOf(c.body), c.type) << c.body;
}

TEST(EsErrorTest, DeepNestingIsNotFollowed) {
  std::string deep = R"({"a":)";
  for (int i = 0; i < 200; ++i) deep += R"({"b":)";
  // Two hundred nested objects come before the top-level "error". The scan gives up at that depth,
  // so even the well-formed type after it is not reported.
  EXPECT_EQ(ErrorTypeOf(deep + "1" + std::string(200, '}') + R"(},"error":{"type":"x"}})"), "");
}

}  // namespace
}  // namespace qv::es
