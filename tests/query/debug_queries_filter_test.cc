/*
 * Tests building DebugQueriesFilter from a map of query family IDs and parsing that map from an
 * option string. New gives a filter that marks the listed families, or a DummyFilter when no
 * usable ID remains. Parse warnings are read back from captured log lines and compared as text.
 */
#include "query/debug_queries_filter.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "test_event.h"

namespace qv::query {
namespace {

using testing::At;
using testing::TestEvent;

TEST(DebugQueriesFilter, SamplesTheListedFamiliesAsImportant) {
  // ID 0 and IDs mapped to false are not marked. Only family 7 turns prior bits 0x20 into 0x26
  // (0x20 | 0x06); the others keep 0x20.
  auto filter = DebugQueriesFilter::New({{7, true}, {8, false}, {0, true}});
  ASSERT_NE(dynamic_cast<DebugQueriesFilter*>(filter.get()), nullptr);
  TestEvent event;
  for (auto [id, want] : {std::pair<uint64_t, uint8_t>{7, 0x26}, {8, 0x20}, {0, 0x20}, {9, 0x20}}) {
    event.query_id = id;
    EXPECT_EQ(filter->Check(At(testing::kMinuteStart), event, Result(0x20)).Bits(), want) << id;
  }
}

TEST(DebugQueriesFilter, IsSwitchedOffWithoutUsableIds) {
  // An empty map, and a map whose only true entry is ID 0, both leave no usable ID.
  for (const auto& ids : {std::map<uint64_t, bool>{}, std::map<uint64_t, bool>{{0, true}, {5, false}}}) {
    auto filter = DebugQueriesFilter::New(ids);
    EXPECT_NE(dynamic_cast<DummyFilter*>(filter.get()), nullptr);
  }
}

TEST(ParseDebugQueries, AcceptsDecimalAndSixteenDigitHexIdsAndWarnsAboutTheRest) {
  struct Case {
    std::string option;
    std::map<uint64_t, bool> ids;
    std::vector<std::string> warnings;  // the text after "[WARN] pid[N] "
  };
  // Hex is accepted only at exactly sixteen digits, so "ff" fails. Zero in either form is refused
  // with a "<nil>" reason. A bad item is warned about and skipped, while the items around it still
  // count.
  const Case cases[] = {
      {"", {}, {}},
      {"42 00000000000000ff", {{42, true}, {255, true}}, {}},
      {"  42\t  ", {{42, true}}, {}},  // blanks separate, white space is trimmed, empty items skipped
      {"FFFFFFFFFFFFFFFF", {{UINT64_MAX, true}}, {}},
      {"18446744073709551615", {{UINT64_MAX, true}}, {}},
      {"0000000000000042", {{42, true}}, {}},  // digits only: read as decimal first
      {"ff", {}, {"debugQueries(ff) parsing error for [ff]: <nil>"}},
      {"0", {}, {"debugQueries(0) parsing error for [0]: <nil>"}},
      {"0000000000000000",
       {},
       {"debugQueries(0000000000000000) parsing error for [0000000000000000]: <nil>"}},
      {"1,2", {}, {"debugQueries(1,2) parsing error for [1,2]: parsing \"1,2\": invalid syntax"}},
      {"0x00000000000001",
       {},
       {"debugQueries(0x00000000000001) parsing error for [0x00000000000001]: parsing \"0x00000000000001\": "
        "invalid syntax"}},
      {"18446744073709551616 7",
       {{7, true}},
       {"debugQueries(18446744073709551616 7) parsing error for [18446744073709551616]: parsing "
        "\"18446744073709551616\": value out of range"}},
  };
  for (const Case& c : cases) {
    testing::LogCapture log_capture;
    EXPECT_EQ(ParseDebugQueries(c.option), c.ids) << c.option;
    std::vector<std::string> warnings;
    for (const std::string& line : log_capture.Lines()) {
      const size_t body = line.find("[WARN] pid[");
      ASSERT_NE(body, std::string::npos) << line;
      // Starting at body + 6 skips "[WARN]", so the search finds the "] " closing pid[N], and + 2
      // steps past it. The substr then drops the trailing line break: "[WARN] pid[12] text\n"
      // gives "text".
      const size_t text = line.find("] ", body + 6) + 2;
      warnings.push_back(line.substr(text, line.size() - text - 1));
    }
    EXPECT_EQ(warnings, c.warnings) << c.option;
  }
}

}  // namespace
}  // namespace qv::query
