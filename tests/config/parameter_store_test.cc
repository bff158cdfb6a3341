/*
 * Drives ReadParameterStore with a scripted ParameterLister whose pages are looked up by path and
 * incoming token, and which records every call so the tests can check both the merged entries and
 * the exact listing sequence. The cases cover splitting a comma-separated prefix list, stripping
 * prefixes from names, keeping the first value seen for a key, following pagination and stopping
 * it, and passing errors through.
 */
#include "config/parameter_store.h"

#include <gtest/gtest.h>

#include <map>

namespace qv::config {
namespace {

// Pages keyed by (path, incoming token), and the calls made.
class ScriptedLister final : public ParameterLister {
 public:
  std::map<std::pair<std::string, std::string>, Result<ParametersPage>> pages;
  std::vector<std::pair<std::string, std::string>> calls;
  bool endless = false;

  Result<ParametersPage> GetParametersByPath(const std::string& path, const std::string& token) override {
    calls.emplace_back(path, token);
    // In endless mode every page is empty and carries a token built from the call count ("t1",
    // "t2", ...). No token ever repeats, so only the page limit can end the listing.
    if (endless) return {ParametersPage{{}, "t" + std::to_string(calls.size())}, {}};
    const auto it = pages.find({path, token});
    // A (path, token) pair with no scripted page fails, so any unexpected call shows up as an
    // error.
    if (it == pages.end()) return {{}, Error::New("no page for " + path + " " + token)};
    return it->second;
  }
};

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(ReadParameterStore, KeysPagesAndPrecedence) {
  ScriptedLister l;
  l.pages[{"/app/", ""}] = {
      {{{"/app/", "the prefix itself"}, {"/app/max-conn", "10"}, {"/app/log-dir", "/a"}}, "p2"}, {}};
  l.pages[{"/app/", "p2"}] = {
      {{{"/app/max-conn", "later page"}, {"/elsewhere/x", "whole name"}, {"/app/y", "y"}}, ""}, {}};
  l.pages[{"/shared/", ""}] = {{{{"/shared/log-dir", "/shared"}, {"/shared/z", "z"}, {"/s", "short"}}, ""},
                               {}};
  // The expected result traces each rule: "/app" is listed as "/app/" and the entry named exactly
  // "/app/" is dropped. "max-conn" keeps "10" from the first page over "later page", and
  // "/elsewhere/x", outside the prefix, keeps its whole name. "/shared/log-dir" loses to the
  // earlier "/app/log-dir", and "/s" does not appear.
  const auto r = ReadParameterStore(l, "/app,/shared/");
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(
      r.value,
      (Entries{
          {"max-conn", "10"}, {"log-dir", "/a"}, {"/elsewhere/x", "whole name"}, {"y", "y"}, {"z", "z"}}));
  EXPECT_EQ(l.calls, (Entries{{"/app/", ""}, {"/app/", "p2"}, {"/shared/", ""}}));
}

TEST(ReadParameterStore, StopsOnRepeatedTokenAndSkipsEmptyPrefixes) {
  ScriptedLister l;
  l.pages[{"/a/", ""}] = {{{{"/a/k", "1"}}, "t1"}, {}};
  // The second page hands back "t1" again, so the reader stops after two calls yet keeps both
  // pages' entries; the empty items in ",/a," cause no call.
  l.pages[{"/a/", "t1"}] = {{{{"/a/j", "2"}}, "t1"}, {}};
  const auto r = ReadParameterStore(l, ",/a,");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, (Entries{{"k", "1"}, {"j", "2"}}));
  EXPECT_EQ(l.calls.size(), 2u);
}

TEST(ReadParameterStore, ErrorsAndEndlessListings) {
  ScriptedLister l;
  l.pages[{"/a/", ""}] = {{{{"/a/k", "1"}}, "t1"}, {}};
  l.pages[{"/a/", "t1"}] = {{}, Error::New("AccessDeniedException: no")};
  // The second page's error comes back with its message unchanged, even though the first page
  // succeeded.
  EXPECT_EQ(ReadParameterStore(l, "/a").err.Message(), "AccessDeniedException: no");

  ScriptedLister endless;
  endless.endless = true;
  const auto r = ReadParameterStore(endless, "/a");
  EXPECT_EQ(r.err.Message(), "parameter store listing of /a/ did not end after 10000 pages");
  // The call count equals kMaxParameterPages exactly, matching the page count named in the
  // message.
  EXPECT_EQ(endless.calls.size(), static_cast<std::size_t>(kMaxParameterPages));
}

}  // namespace
}  // namespace qv::config
