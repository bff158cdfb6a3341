/*
 * Tests the option kinds on their own. StringSlice splits on commas, StringChoose accepts only its
 * default or the listed values, Bundle maps a preset name to option settings, and Version keeps
 * its text as given.
 */
#include "config/kinds.h"

#include <gtest/gtest.h>

namespace qv::config {
namespace {

TEST(StringSlice, SplitsDropsEmptyPiecesKeepsBlanks) {
  struct Case {
    std::string_view text;
    std::vector<std::string> items;
    std::string_view shown;
  };
  // Empty pieces are dropped but spaces are kept, so " a , b" gives " a " and " b".
  const Case cases[] = {
      {"a", {"a"}, "a"},
      {"a,b", {"a", "b"}, "a,b"},
      {",a,,b,", {"a", "b"}, "a,b"},
      {" a , b", {" a ", " b"}, " a , b"},
      {"/var/run/x.gob,127.0.0.1:8034",
       {"/var/run/x.gob", "127.0.0.1:8034"},
       "/var/run/x.gob,127.0.0.1:8034"},
  };
  for (const Case& c : cases) {
    StringSlice s;
    ASSERT_TRUE(s.Set(c.text).IsNil()) << c.text;
    EXPECT_EQ(s.Items(), c.items) << c.text;
    EXPECT_EQ(s.String(), c.shown);
  }
  StringSlice keep{"x"};
  // A list that would end up empty is rejected, and the old items stay. Check gives the same
  // verdict as Set without storing anything.
  for (const char* empty : {"", ",", ",,,"}) {
    EXPECT_EQ(keep.Set(empty).Message(), "empty list") << empty;
    EXPECT_EQ(keep.Check(empty).Message(), "empty list") << empty;
  }
  EXPECT_EQ(keep.String(), "x");
  EXPECT_EQ(StringSlice().String(), "");
}

TEST(StringChoose, AllowsDefaultAndOthersOnly) {
  StringChoose c = NewStringChoose("auto", {"false", "true"});
  EXPECT_EQ(c.String(), "auto");
  // Options lists the default first, followed by the allowed values in their given order.
  EXPECT_EQ(c.Options(), (std::vector<std::string>{"auto", "false", "true"}));
  EXPECT_TRUE(c.Set("true").IsNil());
  EXPECT_EQ(c.Choice(), "true");
  for (const char* bad : {"AUTO", "", "yes", "true "})
    EXPECT_EQ(c.Set(bad).Message(), "value not allowed") << bad;
  EXPECT_EQ(c.Choice(), "true");
}

TEST(Bundle, PresetsAndErrors) {
  // Preset entries are split at the first "=", and a bare name means "true", so "verbose" becomes
  // verbose=true.
  Bundle b(Bundle::Presets{{"fast", {"max-conn=100", "verbose", "name=a=b"}}, {"empty", {}}});
  EXPECT_EQ(b.String(), "");
  EXPECT_EQ(b.Set("slow").Message(), "invalid bundle value slow");
  EXPECT_EQ(b.Selected(), "");
  ASSERT_TRUE(b.Set("fast").IsNil());
  EXPECT_EQ(b.String(), "fast");
  EXPECT_EQ(b.AsBundle(), &b);
  const auto settings = b.Settings("fast");
  EXPECT_EQ(settings,
            (std::map<std::string, std::string>{{"max-conn", "100"}, {"verbose", "true"}, {"name", "a=b"}}));
  EXPECT_TRUE(b.Settings("empty").empty());
  // An unknown preset name yields an empty map rather than an error.
  EXPECT_TRUE(b.Settings("nope").empty());
}

TEST(Version, TextIsItself) {
  Version v = "1.8.283";
  EXPECT_EQ(v.String(), "1.8.283");
  EXPECT_TRUE(v.Set("2.0").IsNil());
  EXPECT_EQ(v.String(), "2.0");
}

}  // namespace
}  // namespace qv::config
