#include "telemetry/metric_name.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::telemetry {
namespace {

TEST(MetricNameTest, ScrubKeepsLowerDigitsAndQuestionMarksAndFoldsEverythingElseIntoSingleUnderscores) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Foo.Bar-1", "foo_bar_1"},
      {"..x", "x"},
      {"a--b", "a_b"},
      {"a.", "a_"},
      {"qv-es-query", "qv_es_query"},
      {"a__b", "a_b"},  // the underscore itself is folded too
      {"_a", "a"},      // never at the start
      {"select ? from t?", "select_?_from_t?"},
      {"ÄB", "b"},  // non-ASCII bytes are other bytes, and none is written at the start
      {"eth0:1", "eth0_1"},
      {"", ""},
      {"---", ""},
      {std::string("a\0b", 3), "a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want) << c.in;
}

TEST(MetricNameTest, DigestNumbersReplacesEachRunOfDigitsByOneQuestionMark) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"select 12 from t5", "select ? from t?"},
      {"12345", "?"},
      {"a1b22c333", "a?b?c?"},
      {"1.5", "?.?"},
      {"-7", "-?"},
      {"no digits", "no digits"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DigestNumbers(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qv::telemetry
