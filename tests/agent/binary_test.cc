// The built qv-es-query answering its informational options, run as a user would run it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "option_table.h"

namespace qv::agent {
namespace {

using testing::AgentOptionTable;
using testing::OptionRow;

// Must match the synopsis the binary prints; both the help text and --help-json are checked
// against it.
constexpr char kSynopsis[] =
    "a monitoring agent that watches the TCP traffic of an Elasticsearch server passively and reports its "
    "query "
    "telemetry";

// status stays -1 when the spawn fails; otherwise it holds the exit code, or 128 plus the signal
// number.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class BinaryTest : public ::testing::Test {
 protected:
  // Each test needs QV_BINARY_DIR and gets a fresh temporary directory that serves as HOME and
  // holds written files and captured output.
  void SetUp() override {
    const char* dir = std::getenv("QV_BINARY_DIR");
    ASSERT_NE(dir, nullptr) << "QV_BINARY_DIR is not set";
    binary_ = std::string(dir) + "/src/agent/qv-es-query";
    ASSERT_TRUE(std::filesystem::exists(binary_)) << binary_;
    char tmpl[] = "/tmp/qvagentXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(tmp_); }

  std::string write(const std::string& name, const std::string& content) {
    const std::string p = tmp_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // its path is returned.
    std::ofstream(p) << content;
    return p;
  }

  // Runs the binary with `args` in an environment of only PATH, HOME and `env`.
  Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv_s = {binary_};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // A minimal environment keeps the tester's own QV_ variables and home configuration out of the
    // run.
    std::vector<std::string> env_s = {"PATH=/usr/bin:/bin", "HOME=" + tmp_};
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    for (auto& s : env_s) envp.push_back(s.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const std::string out_path = tmp_ + "/stdout", err_path = tmp_ + "/stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input is /dev/null so the binary never waits on the terminal. Output goes to files
    // truncated on each run, so each Outcome holds only its own run's text.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Outcome r;
    // posix_spawn does not search PATH, so binary_ must be a full path.
    const int rc = posix_spawn(&pid, binary_.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      ADD_FAILURE() << "spawn failed: " << rc;
      return r;
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    // A run killed by a signal reports 128 plus the signal number, as shells do: SIGSEGV (11)
    // gives 139.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    std::stringstream o, e;
    // Read only after waitpid, once the child has exited and its output files are complete.
    o << std::ifstream(out_path).rdbuf();
    e << std::ifstream(err_path).rdbuf();
    r.out = o.str();
    r.err = e.str();
    return r;
  }

  std::string binary_;
  std::string tmp_;
};

// The option text in double quotes with backslash escapes (the table's texts need only these).
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    // Example: a"b becomes "a\"b" with its outer quotes.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The usage text from the table: options in name order, usage texts from column 31, then the current
// values after a header and 44 dashes.
std::string expectedUsage(bool show_hidden, const std::map<std::string, std::string>& current = {}) {
  // The std::map sorts by name and keeps the first row if a name repeats.
  std::map<std::string, OptionRow> sorted;
  for (const auto& row : AgentOptionTable()) {
    if (show_hidden || !row.hidden) sorted.emplace(row.name, row);
  }
  std::string s = std::string("qv-es-query is ") + kSynopsis + "\n\n";
  for (const auto& [name, row] : sorted) {
    // A sensitive default is masked like a sensitive current value.
    std::string left =
        "  -" + name + "=" + quoted(row.sensitive && !row.def.empty() ? "<sensitive>" : row.def);
    // Example: "  -max-conn=\"8000\"" is 18 characters, so it is padded to 30 and followed by a
    // space. The aggr-uri entry is longer, so its usage goes on the next line after 30 spaces.
    if (left.size() <= 30) {
      left.resize(30, ' ');
    } else {
      left += "\n" + std::string(30, ' ');
    }
    s += left + " " + row.usage + "\n";
  }
  s += "\n  Flag                         Current value\n";
  s += std::string(44, '-') + "\n";
  for (const auto& [name, row] : sorted) {
    std::string n = name;
    // Padding to 27 after the 3-character "  -" and a space puts every value at column 31, under
    // the header's Current value.
    if (n.size() < 27) n.resize(27, ' ');
    const auto it = current.find(name);
    // Precedence: a sensitive row is always masked; otherwise a given current value is shown, and
    // failing that the default.
    const std::string value = row.sensitive ? "<sensitive>" : it != current.end() ? it->second : row.def;
    s += "  -" + n + " " + quoted(value) + "\n";
  }
  return s;
}

TEST_F(BinaryTest, Version) {
  // Three spellings of the version flag must behave alike, each passed with an empty
  // --config-file= value.
  for (const char* arg : {"--version", "-version", "-version=true"}) {
    const Outcome r = run({arg, "--config-file="});
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.out, "qv-es-query version 1.8.283\n") << arg;
    EXPECT_EQ(r.err, "") << arg;
  }
  const Outcome b = run({"--build-version"});
  EXPECT_EQ(b.status, 0);
  const std::string prefix = "qv-es-query 1.8.283 built ";
  // Checks the shape only: the prefix at the start, " with " after it, ", commit " somewhere, and
  // a single newline at the end.
  EXPECT_EQ(b.out.rfind(prefix, 0), 0u) << b.out;
  EXPECT_NE(b.out.find(" with ", prefix.size()), std::string::npos) << b.out;
  EXPECT_NE(b.out.find(", commit "), std::string::npos) << b.out;
  EXPECT_EQ(b.out.find('\n'), b.out.size() - 1) << b.out;
}

TEST_F(BinaryTest, HelpShowsEveryPublicOptionWithItsDefault) {
  for (const char* arg : {"--help", "-h", "-help", "--h"}) {
    const Outcome r = run({arg});
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.err, "") << arg;
    // The help flag itself shows as set in the current-value section.
    EXPECT_EQ(r.out, expectedUsage(false, {{"help", "true"}})) << arg;
  }
  // A few lines written out in full.
  const std::string out = run({"--help"}).out;
  // These lines pin the layout: a short entry padded to the usage column, a long one wrapped, and
  // current values masked or defaulted.
  for (const char* line : {
           "  -max-conn=\"8000\"             Track at most this many connections\n",
           "  -aggr-uri=\"/var/run/quorvane/qv-aggregator/ipc.gob,127.0.0.1:8034\"\n"
           "                               The URI of the Quorvane qv-aggregator agent\n",
           "  -tag-delimiters=\"= \"         A 2-character string representing the delimiters between "
           "name-value pairs "
           "and tags, respectively\n",
           "  -log-level=\"4\"               Logging level (DISABLED, FATAL, ... DEBUG)\n",
           "  -support-ipv6                \"auto\"\n",
           "  -api-token                   \"<sensitive>\"\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  for (const char* hidden :
       {"-dry-run", "-skip-certs", "-license", "-help-secret", "-build-version", "-h=", "-h "}) {
    EXPECT_EQ(out.find(hidden), std::string::npos) << hidden;
  }
}

TEST_F(BinaryTest, HelpShowsValuesFromEnvironmentFilesAndCommandLine) {
  const std::string file =
      write("agent.conf", R"({"log-dir": "/tmp/l", "max-tag-slots": "2000000", "max-conn": 9})");
  // Values come from the command line, from QV_ variables and from a config file named by
  // QV_CONFIG_FILE. The environment's max-conn of 100 wins over the file's 9.
  const Outcome r = run({"--help", "--binding=127.0.0.1:9200", "-proxy-uri=http://user:pw@proxy:3128"},
                        {{"QV_MAX_CONN", "100"},
                         {"QV_API_TOKEN", "secret-abc"},
                         {"QV_CONFIG_FILE", file},
                         {"QV_NOT_AN_OPTION", "1"},
                         {"QV_VLAN_ID", "many"}});
  EXPECT_EQ(r.status, 0) << r.err;
  // No current value is expected from QV_NOT_AN_OPTION or QV_VLAN_ID, and the run still exits 0.
  EXPECT_EQ(r.out, expectedUsage(false, {{"binding", "127.0.0.1:9200"},
                                         {"max-conn", "100"},
                                         {"config-file", file},
                                         {"log-dir", "/tmp/l"},
                                         {"max-tag-slots", "2000000"},
                                         {"help", "true"}}));
  // Neither the token from the environment nor the proxy URI's credentials may appear anywhere in
  // the output.
  EXPECT_EQ(r.out.find("secret-abc"), std::string::npos);
  EXPECT_EQ(r.out.find("user:pw"), std::string::npos);
}

TEST_F(BinaryTest, HelpJson) {
  const Outcome r = run({"--help-json"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);                   // one line
  EXPECT_EQ(r.out.find("metrics-agent-name"), std::string::npos);  // hidden
  // ordered_json keeps the output's key order, so the order of the top-level keys can be checked.
  const auto doc = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "synopsis", "buildVersion", "options"}));
  EXPECT_EQ(doc["name"], "qv-es-query");
  EXPECT_EQ(doc["version"], "1.8.283");
  EXPECT_EQ(doc["synopsis"], kSynopsis);
  const std::string build = run({"--build-version"}).out;
  EXPECT_EQ(doc["buildVersion"], build.substr(0, build.size() - 1));
  std::map<std::string, OptionRow> sorted;
  for (const auto& row : AgentOptionTable()) {
    if (!row.hidden) sorted.emplace(row.name, row);
  }
  nlohmann::ordered_json want = nlohmann::ordered_json::array();
  for (const auto& [name, row] : sorted) {
    // Defaults are masked by the same rule as in the help text: only a non-empty sensitive default
    // is masked.
    want.push_back({{"name", name},
                    {"description", row.usage},
                    {"default", row.sensitive && !row.def.empty() ? "<sensitive>" : row.def}});
  }
  EXPECT_EQ(doc["options"], want);
}

TEST_F(BinaryTest, HelpSecretShowsHiddenOptions) {
  const Outcome r = run({"--help-secret", "-dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The expected text now includes hidden rows, and -dry-run and --help-secret show as set.
  EXPECT_EQ(r.out, expectedUsage(true, {{"dry-run", "true"}, {"help-secret", "true"}}));
  EXPECT_EQ(r.out.find("samples-per-interval"), std::string::npos);
}

TEST_F(BinaryTest, License) {
  const Outcome r = run({"--license"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("qv-es-query: usage terms\n", 0), 0u);
  EXPECT_NE(r.out.find("MIT License"), std::string::npos);
  ASSERT_GE(r.out.size(), 2u);
  EXPECT_EQ(r.out.back(), '\n');
}

TEST_F(BinaryTest, BadInputEndsWithFatalLineAndStatusOne) {
  // The broken file is 15 characters long and ends after a comma, so the parse error falls at
  // column 16, just past the end.
  const std::string broken = write("broken.conf", "{\"max-conn\": 1,");
  // A JSON number is read as the text "1e+06", which max-tag-slots cannot parse; the other test
  // gives its value as a string.
  const std::string bad_value = write("bad.conf", R"({"max-tag-slots": 1000000})");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  };
  // Errors win over the informational flags: an unknown flag fails even with --version, and a
  // missing config file fails even with --help.
  const Case cases[] = {
      {{"--max-conn=x"}, {}, "invalid value \"x\" for flag -max-conn: parse error"},
      {{"--version", "--no-such"}, {}, "flag provided but not defined: -no-such"},
      {{"--help", "--config-file=" + tmp_ + "/missing.conf"},
       {},
       "open " + tmp_ + "/missing.conf: no such file"},
      {{"--version", "--config-file=" + broken}, {}, broken + ": parse error at line 1, column 16: syntax error"},
      {{"--version"}, {{"QV_CONFIG_FILE", bad_value}}, bad_value + ": invalid value \"1e+06\" for max-tag-slots: parse error"},
      {{"-help", "---x"}, {}, "bad flag syntax: ---x"},
  };
  // Every case must exit 1 with nothing on standard output and a [FATAL] line on standard error
  // that carries the message.
  for (const Case& c : cases) {
    const Outcome r = run(c.args, c.env);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_NE(r.err.find("[FATAL]"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace qv::agent
