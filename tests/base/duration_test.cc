/*
 * Checks that qv::FormatDuration and qv::ParseDuration match reference texts for signed nanosecond
 * durations and agree with each other. One table of counts and expected texts drives both a
 * formatting check and a round trip that parses each formatted text back to its count. A second
 * table pairs parse inputs with either a value or the exact error message. A last test shows that
 * the parser reads only the string_view it is given. Results are read through ok(), value and
 * err.Message(), and a failed parse must leave value at zero.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using std::chrono::nanoseconds;

// One formatting expectation, a signed nanosecond count and the exact text it must produce; the
// same rows feed the round-trip test, so every text listed must also parse back to its count.
struct FormatCase {
  std::int64_t ns;
  const char* want;
};

// Expected texts are the reference implementation's for the same values.
const FormatCase kFormatCases[] = {
    {0, "0s"},
    {1, "1ns"},
    {999, "999ns"},
    {1000, "1\u00b5s"},
    {1001, "1.001\u00b5s"},
    {1500, "1.5\u00b5s"},
    {999999, "999.999\u00b5s"},
    {1000000, "1ms"},
    {1500000, "1.5ms"},
    {200000000, "200ms"},
    {999999999, "999.999999ms"},
    {1000000000, "1s"},
    {1500000000, "1.5s"},
    {59000000000, "59s"},
    {60000000000, "1m0s"},
    {90000000000, "1m30s"},
    {3600000000000, "1h0m0s"},
    {3661001000000, "1h1m1.001s"},
    {5400000000000, "1h30m0s"},
    {360000000000001, "100h0m0.000000001s"},
    {-5000000000, "-5s"},
    {-1, "-1ns"},
    {-1500000, "-1.5ms"},
    {INT64_MAX, "2562047h47m16.854775807s"},
    {INT64_MIN, "-2562047h47m16.854775808s"},
    {12345678900, "12.3456789s"},
};

TEST(FormatDuration, ReferenceTexts) {
  // Each failure is tagged with the count, since a table this long gives no other way to find the
  // failing row.
  for (const FormatCase& c : kFormatCases) EXPECT_EQ(qv::FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(FormatDuration, ParsesBackToTheSameValue) {
  for (const FormatCase& c : kFormatCases) {
    // Parsing the formatter's own output must restore the exact count, including INT64_MIN, whose
    // magnitude of 9223372036854775808 ns exceeds INT64_MAX and fits only once the sign is
    // applied.
    const auto r = qv::ParseDuration(qv::FormatDuration(nanoseconds(c.ns)));
    // ASSERT rather than EXPECT ends the whole test on a failed parse, because comparing r.value
    // afterwards would only add a misleading second failure.
    ASSERT_TRUE(r.ok()) << c.want << ": " << r.err.Message();
    EXPECT_EQ(r.value.count(), c.ns) << c.want;
  }
}

// One parse expectation: the input, the count it must yield, and the exact error text; an empty
// err selects the success branch, where only the count is compared.
struct ParseCase {
  const char* text;
  std::int64_t ns;
  const char* err;  // empty when the text is valid
};

// Bare "0" needs no unit but any other number does. Digits past nanoseconds are dropped, not
// rounded: "1.0000000001s" gives 1 s and "0.1234567891s" gives 123456789 ns. Unit text runs up to
// the next digit or dot, so "1sm" reports "sm" and "1h-1m" reports "h-". Non-printable bytes are
// shown escaped in messages, and one nanosecond past INT64_MAX is rejected while the same
// magnitude with a minus sign is accepted.
const ParseCase kParseCases[] = {
    {"0", 0, ""},
    {"-0", 0, ""},
    {"+0", 0, ""},
    {"1s", 1000000000, ""},
    {"1.5s", 1500000000, ""},
    {"1m30s", 90000000000, ""},
    {"2h45m", 9900000000000, ""},
    {"-1.5h", -5400000000000, ""},
    {"+5s", 5000000000, ""},
    {"300ms", 300000000, ""},
    {"1us", 1000, ""},
    {"2\u00b5s", 2000, ""},
    {"3\u03bcs", 3000, ""},
    {"15ns", 15, ""},
    {".5s", 500000000, ""},
    {"1.s", 1000000000, ""},
    {"1.0000000001s", 1000000000, ""},
    {"0.1234567891s", 123456789, ""},
    {"1h1m1s1ms1us1ns", 3661001001001, ""},
    {"2562047h47m16.854775807s", INT64_MAX, ""},
    {"2562047h47m16.854775808s", 0, "time: invalid duration \"2562047h47m16.854775808s\""},
    {"-2562047h47m16.854775808s", INT64_MIN, ""},
    {"9223372036854775807ns", INT64_MAX, ""},
    {"9223372036854775808ns", 0, "time: invalid duration \"9223372036854775808ns\""},
    {"99999999999999999999s", 0, "time: invalid duration \"99999999999999999999s\""},
    {"", 0, "time: invalid duration \"\""},
    {"-", 0, "time: invalid duration \"-\""},
    {"s", 0, "time: invalid duration \"s\""},
    {"1", 0, "time: missing unit in duration \"1\""},
    {"10", 0, "time: missing unit in duration \"10\""},
    {"1x", 0, "time: unknown unit \"x\" in duration \"1x\""},
    {"1.5", 0, "time: missing unit in duration \"1.5\""},
    {"-.s", 0, "time: invalid duration \"-.s\""},
    {".s", 0, "time: invalid duration \".s\""},
    {"1sm", 0, "time: unknown unit \"sm\" in duration \"1sm\""},
    {"1 s", 0, "time: unknown unit \" s\" in duration \"1 s\""},
    {"1h-1m", 0, "time: unknown unit \"h-\" in duration \"1h-1m\""},
    {"1e3s", 0, "time: unknown unit \"e\" in duration \"1e3s\""},
    {"5d", 0, "time: unknown unit \"d\" in duration \"5d\""},
    {"3\u00b5", 0, "time: unknown unit \"\\xc2\\xb5\" in duration \"3\\xc2\\xb5\""},
    {"x\xff", 0, "time: invalid duration \"x\\xff\""},
    {"1\xffs", 0, "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
    {"\"1\"", 0, "time: invalid duration \"\\\"1\\\"\""},
    {"0.000000000000000000001h", 0, ""},
};

TEST(ParseDuration, ValuesAndErrorTexts) {
  for (const ParseCase& c : kParseCases) {
    const auto r = qv::ParseDuration(c.text);
    // err is a C string, so it is wrapped in std::string to test for emptiness.
    if (std::string(c.err).empty()) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.err.Message();
      EXPECT_EQ(r.value.count(), c.ns) << c.text;
    } else {
      EXPECT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.err.Message(), c.err);
      // The failure branch also pins value to 0, so a caller that ignores ok() still sees a zero
      // duration and never a partial sum such as the 1 ns read before "1x" is rejected.
      EXPECT_EQ(r.value.count(), 0) << c.text;
    }
  }
}

// Only the view is read: "250m" cut from "250ms;..." is 250 minutes.
TEST(ParseDuration, ReadsOnlyTheView) {
  const std::string line = "timeout=250ms;retry=1m";
  // "timeout=" is 8 characters, so substr(8, 5) is exactly "250ms".
  const auto ms = qv::ParseDuration(std::string_view(line).substr(8, 5));
  ASSERT_TRUE(ms.ok()) << ms.err.Message();
  EXPECT_EQ(ms.value, std::chrono::milliseconds(250));
  // The byte just past this 4-character view is 's', so the result shows whether the parser stops
  // at the view's end or reads on into the underlying string.
  const auto min = qv::ParseDuration(std::string_view(line).substr(8, 4));
  ASSERT_TRUE(min.ok()) << min.err.Message();
  EXPECT_EQ(min.value, std::chrono::minutes(250));
}

}  // namespace
