/*
 * Checks how DecodeConfigText turns a JSON object with comments into string entries, and how
 * ReadConfigFile treats missing, unreadable and valid files. For ReadConfigFile, it matters
 * whether the file was named by the user.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_env.h"

namespace qv::config {
namespace {

using testing::TempDir;

TEST(DecodeConfigText, ValueTexts) {
  // Every value becomes text. Large or small numbers take a short exponent form (1000000 gives
  // 1e+06, 0.00001 gives 1e-05), while the string "1000000" stays as written. Null gives an empty
  // string, arrays are joined with commas, and objects are written back as compact JSON.
  const Result<FileEntries> r = DecodeConfigText(R"({
    "max-conn": 8000, "max-tag-slots": 1000000, "as-text": "1000000", "rate": 0.5, "tiny": 0.00001,
    "big": 12345678901234567890, "neg": -3, "on": true, "off": false, "nothing": null,
    "list": ["a", 2, true], "obj": {"k": [1, "x"]}, "text": "<&> ü"
  })");
  ASSERT_TRUE(r.ok()) << r.err.Message();
  const FileEntries want = {
      {"max-conn", "8000"},   {"max-tag-slots", "1e+06"},
      {"as-text", "1000000"}, {"rate", "0.5"},
      {"tiny", "1e-05"},      {"big", "1.2345678901234567e+19"},
      {"neg", "-3"},          {"on", "true"},
      {"off", "false"},       {"nothing", ""},
      {"list", "a,2,true"},   {"obj", R"({"k":[1,"x"]})"},
      {"text", "<&> ü"},
  };
  EXPECT_EQ(r.value, want);
}

TEST(DecodeConfigText, NotAnObject) {
  struct Case {
    std::string_view text;
    std::string_view contains;
  };
  // Empty, truncated and malformed texts fail, and so does any top-level value other than an
  // object, each with a message holding the listed phrase.
  const Case cases[] = {
      {"", "unexpected end of input"},      {"   ", "unexpected end of input"},
      {"{\"a\": }", "syntax error"},        {"{\"a\": 1", "unexpected end of input"},
      {"[1, 2]", "cannot unmarshal array"}, {"\"x\"", "cannot unmarshal string"},
      {"42", "cannot unmarshal number"},
  };
  for (const Case& c : cases) {
    const Result<FileEntries> r = DecodeConfigText(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.err.Message().find(c.contains), std::string::npos) << c.text << " -> " << r.err.Message();
    // No message may carry the raw exception prefix of the JSON library.
    EXPECT_EQ(r.err.Message().find("[json.exception"), std::string::npos) << r.err.Message();
  }
  EXPECT_TRUE(DecodeConfigText("{}").value.empty());
}

TEST(DecodeConfigText, CommentsAreIgnored) {
  // Line and block comments are dropped, but a double slash inside a string value, as in the url,
  // is kept.
  const Result<FileEntries> r = DecodeConfigText(R"({
    // where the server listens
    "binding": "127.0.0.1:9200", /* "max-conn": 10, */
    // "log-type": "file",
    "url": "http://x//y"
  })");
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(r.value, (FileEntries{{"binding", "127.0.0.1:9200"}, {"url", "http://x//y"}}));
  // An unterminated block comment makes the text invalid.
  EXPECT_FALSE(DecodeConfigText("{\"a\": 1 /* unterminated").ok());
}

TEST(DecodeConfigText, RepeatedKeyKeepsLastValue) {
  const Result<FileEntries> r = DecodeConfigText(R"({"a": "1", "b": "2", "a": "3"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, (FileEntries{{"a", "3"}, {"b", "2"}}));
}

TEST(ReadConfigFile, OpenFailuresAndUnreadableFiles) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing.conf";
  // A missing file that was not named by the user is skipped with no error. Named by the user, it
  // yields an open error in the form shown.
  ConfigFileResult r = ReadConfigFile(missing, false);
  EXPECT_TRUE(r.skipped);
  EXPECT_TRUE(r.err.IsNil());
  r = ReadConfigFile(missing, true);
  EXPECT_EQ(r.err.Message(), "open " + missing + ": no such file or directory");

  // A directory opens but cannot be read: skipped even when named by the user.
  r = ReadConfigFile(dir.path(), true);
  EXPECT_TRUE(r.skipped);
  EXPECT_TRUE(r.err.IsNil());

  const std::string good = dir.Write("good.conf", R"({"log-dir": "/tmp/x"})");
  r = ReadConfigFile(good, true);
  ASSERT_TRUE(r.err.IsNil());
  EXPECT_EQ(r.entries, (FileEntries{{"log-dir", "/tmp/x"}}));

  // Root ignores a file mode of 0, so the permission check runs only for other users.
  if (::geteuid() != 0) {
    const std::string locked = dir.Write("locked.conf", "{}");
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(ReadConfigFile(locked, true).err.Message(), "open " + locked + ": permission denied");
    EXPECT_TRUE(ReadConfigFile(locked, false).skipped);
  }
}

}  // namespace
}  // namespace qv::config
