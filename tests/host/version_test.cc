#include "host/version.h"

#include <gtest/gtest.h>

namespace qv::host {
namespace {

TEST(VersionTest, New) {
  struct Case {
    std::string_view text;
    std::string_view want;  // empty: an error
  } cases[] = {
      {"1.2.3", "1.2.3"},       {"1.02.3", "1.2.3"},  {"0.0.0", "0.0.0"},     {"9999.9999.9999", "9999.9999.9999"},
      {"0010.0.00", "10.0.0"},  {"1.2", ""},          {"1.2.3.4", ""},        {"1.2.10000", ""},
      {"1..3", ""},             {"", ""},             {"a.b.c", ""},          {"1.2.3-rc1", ""},
      {" 1.2.3", ""},           {"1.2.-3", ""},       {"1.2.99999999999999999999", ""},
  };
  for (const auto& c : cases) {
    auto [v, err] = Version::New(c.text);
    if (c.want.empty()) {
      EXPECT_EQ(err.Message(), "invalid version string '" + std::string(c.text) + "'") << c.text;
    } else {
      EXPECT_FALSE(err) << c.text << ": " << err.Message();
      EXPECT_EQ(v.String(), c.want) << c.text;
    }
  }
}

TEST(VersionTest, NewGeneric) {
  struct Case {
    std::string_view text;
    std::string_view want;  // the version, or the error text
    bool ok;
  } cases[] = {
      {"4.15.0-1043-aws", "4.15.0", true},
      {"3", "3.0.0", true},
      {"5.4.0.1", "5.4.0", true},
      {"6.1", "6.1.0", true},
      {"6.1.0+deb12", "6.1.0", true},
      {"5.10.0.x", "5.10.0", true},  // cut at "x": "5.10.0." has an empty fourth part that is never read
      {"10000.1.1", "invalid version string '10000.1.1'", false},
      {"1..2-x", "invalid version string '1..2'", false},
      {"-generic", "invalid version string ''", false},
  };
  for (const auto& c : cases) {
    auto [v, err] = Version::NewGeneric(c.text);
    if (c.ok) {
      EXPECT_FALSE(err) << c.text << ": " << err.Message();
      EXPECT_EQ(v.String(), c.want) << c.text;
    } else {
      EXPECT_EQ(err.Message(), c.want) << c.text;
    }
  }
}

TEST(VersionTest, SetKeepsOldValueOnError) {
  Version v;
  EXPECT_FALSE(v.Set("3.10.0"));
  EXPECT_EQ(v.String(), "3.10.0");
  EXPECT_EQ(v.Set("3.10").Message(), "invalid version string '3.10'");
  EXPECT_EQ(v.String(), "3.10.0");
}

TEST(VersionTest, Padded) {
  auto v = Version::New("3.10.0").value;
  EXPECT_EQ(v.Padded(), "0003.0010.0000");
  EXPECT_EQ(v.Padded(0), "0003.0010.0000");
  EXPECT_EQ(v.Padded(-2), "0003.0010.0000");
  EXPECT_EQ(v.Padded(1), "3.10.0");
  EXPECT_EQ(v.Padded(6), "000003.000010.000000");
}

TEST(VersionTest, Compare) {
  struct Case {
    std::string_view a, b;
    int want;
  } cases[] = {
      {"3.10.0", "3.9.9", 1}, {"3.0.0", "3.0.0", 0}, {"2.99.99", "3.0.0", -1},
      {"10.0.0", "9.9999.9999", 1}, {"0.0.1", "0.0.0", 1}, {"1.2.3", "1.2.30", -1},
  };
  for (const auto& c : cases) {
    auto a = Version::New(c.a).value, b = Version::New(c.b).value;
    EXPECT_EQ(Compare(a, b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(Compare(b, a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace qv::host
