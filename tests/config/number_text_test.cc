/*
 * Tests text-to-number parsing and float formatting. ParseInt and ParseUint accept base prefixes,
 * underscores and a bit width; ParseFloat, ParseBool and FormatFloat are covered too. Each parse
 * returns a Result, whose err is compared by expectErr against the ErrParse and ErrRange values,
 * and whose value is checked only on success.
 */
#include "config/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/value.h"

namespace qv::config {
namespace {

enum class Want { kOk, kParse, kRange };

// Maps the expected outcome onto a single assertion and prints the input text whenever it fails.
void expectErr(const Error& err, Want want, std::string_view text) {
  switch (want) {
    case Want::kOk:
      EXPECT_TRUE(err.IsNil()) << text << ": " << err.Message();
      break;
    case Want::kParse:
      EXPECT_EQ(err, ErrParse()) << text;
      break;
    case Want::kRange:
      EXPECT_EQ(err, ErrRange()) << text;
      break;
  }
}

TEST(ParseInt, PrefixesSignsUnderscoresAndRange) {
  struct Case {
    std::string_view text;
    int bits;
    std::int64_t value;
    Want want;
  };
  // Underscores may appear only between digits or right after a base prefix: "0x_1F" passes, but
  // "_1", "1_" and "1__0" fail. A leading zero means octal, so "08" is a parse error. The width
  // matters, so "2147483648" fits 64 bits but is out of range at 32. Too many digits is a range
  // error, not a parse error.
  const Case cases[] = {
      {"0", 64, 0, Want::kOk},
      {"42", 64, 42, Want::kOk},
      {"+42", 64, 42, Want::kOk},
      {"-42", 64, -42, Want::kOk},
      {"0x1F", 64, 31, Want::kOk},
      {"0X1f", 64, 31, Want::kOk},
      {"0b101", 64, 5, Want::kOk},
      {"0o17", 64, 15, Want::kOk},
      {"017", 64, 15, Want::kOk},  // a leading zero means octal
      {"1_000", 64, 1000, Want::kOk},
      {"0x_1F", 64, 31, Want::kOk},
      {"9223372036854775807", 64, INT64_MAX, Want::kOk},
      {"-9223372036854775808", 64, INT64_MIN, Want::kOk},
      {"2147483647", 32, INT32_MAX, Want::kOk},
      {"-2147483648", 32, INT32_MIN, Want::kOk},
      {"", 64, 0, Want::kParse},
      {"-", 64, 0, Want::kParse},
      {" 1", 64, 0, Want::kParse},
      {"1 ", 64, 0, Want::kParse},
      {"08", 64, 0, Want::kParse},
      {"0x", 64, 0, Want::kParse},
      {"1_", 64, 0, Want::kParse},
      {"_1", 64, 0, Want::kParse},
      {"1__0", 64, 0, Want::kParse},
      {"1.0", 64, 0, Want::kParse},
      {"abc", 64, 0, Want::kParse},
      {"9223372036854775808", 64, 0, Want::kRange},
      {"-9223372036854775809", 64, 0, Want::kRange},
      {"2147483648", 32, 0, Want::kRange},
      {"99999999999999999999999", 64, 0, Want::kRange},
  };
  for (const Case& c : cases) {
    const Result<std::int64_t> r = ParseInt(c.text, c.bits);
    expectErr(r.err, c.want, c.text);
    if (c.want == Want::kOk) {
      EXPECT_EQ(r.value, c.value) << c.text;
    }
  }
}

TEST(ParseUint, NoSignAndWidth) {
  struct Case {
    std::string_view text;
    int bits;
    std::uint64_t value;
    Want want;
  };
  // Any sign is a parse error for unsigned values, even "+1". At 32 bits the largest accepted
  // value is 0xffffffff.
  const Case cases[] = {
      {"18446744073709551615", 64, UINT64_MAX, Want::kOk},
      {"0xffffffff", 32, 0xffffffffu, Want::kOk},
      {"4294967296", 32, 0, Want::kRange},
      {"18446744073709551616", 64, 0, Want::kRange},
      {"-1", 64, 0, Want::kParse},
      {"+1", 64, 0, Want::kParse},
  };
  for (const Case& c : cases) {
    const Result<std::uint64_t> r = ParseUint(c.text, c.bits);
    expectErr(r.err, c.want, c.text);
    if (c.want == Want::kOk) {
      EXPECT_EQ(r.value, c.value) << c.text;
    }
  }
}

TEST(ParseFloat, Forms) {
  struct Case {
    std::string_view text;
    double value;
    Want want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Hexadecimal needs a "p" exponent, so "0x1p4" is 1×2⁴ = 16. Infinity spellings ignore case and
  // take a sign, while "+nan" does not. Overflow ("1e400") is a range error, while underflow
  // quietly gives 0.
  const Case cases[] = {
      {"1", 1, Want::kOk},
      {"-2.5", -2.5, Want::kOk},
      {".5", 0.5, Want::kOk},
      {"5.", 5, Want::kOk},
      {"1e3", 1000, Want::kOk},
      {"1E-2", 0.01, Want::kOk},
      {"1_000.5", 1000.5, Want::kOk},
      {"0x1p4", 16, Want::kOk},
      {"0x1.8p1", 3, Want::kOk},
      {"inf", inf, Want::kOk},
      {"-Infinity", -inf, Want::kOk},
      {"+INF", inf, Want::kOk},
      {"1e-400", 0, Want::kOk},  // underflow is no error
      {"1e400", 0, Want::kRange},
      {"", 0, Want::kParse},
      {"0x10", 0, Want::kParse},  // hexadecimal needs its exponent
      {"1e", 0, Want::kParse},
      {"e5", 0, Want::kParse},
      {"1.2.3", 0, Want::kParse},
      {"+nan", 0, Want::kParse},
      {"infx", 0, Want::kParse},
      {" 1", 0, Want::kParse},
      {"1_", 0, Want::kParse},
  };
  for (const Case& c : cases) {
    const Result<double> r = ParseFloat(c.text);
    expectErr(r.err, c.want, c.text);
    if (c.want == Want::kOk) {
      EXPECT_EQ(r.value, c.value) << c.text;
    }
  }
  // NaN never equals itself, so it is checked with isnan rather than in the table.
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value));
}

TEST(ParseBool, Spellings) {
  // Only these spellings are accepted; mixed case such as "tRUE" and words such as "yes" are
  // rejected.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(ParseBool(t).value) << t;
    EXPECT_TRUE(ParseBool(t).err.IsNil()) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(ParseBool(f).value) << f;
    EXPECT_TRUE(ParseBool(f).err.IsNil()) << f;
  }
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) EXPECT_EQ(ParseBool(bad).err, ErrParse()) << bad;
}

TEST(FormatFloat, ShortestWithExponentOutsideMinus4To5) {
  struct Case {
    double v;
    std::string_view text;
  };
  // Exponent form is used when the decimal exponent is below -4 or above 5: 999999 stays plain,
  // while 1000000 becomes "1e+06". The exponent always has a sign and at least two digits. The
  // fewest digits that read back exactly are used, which is why 1/3 prints 16 digits.
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {360, "360"},
      {8000, "8000"},
      {123456, "123456"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000012, "1.2e-05"},
      {1e21, "1e+21"},
      {3.14159, "3.14159"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.v), c.text) << c.v;
  EXPECT_EQ(FormatFloat(std::nan("")), "NaN");
}

}  // namespace
}  // namespace qv::config
