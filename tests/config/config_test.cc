/*
 * Exercises Config end to end. Each test builds a Fixture that registers typed options, clears the
 * prefixed environment, sends output to a string stream and turns the exit hook into a thrown
 * Exited; it then calls Parse on a command line and checks the variables, SourceOf and the printed
 * text. The tests expect sources to rank as follows: the command line and its bundle presets, then
 * prefixed environment variables, then config files in list order, then the parameter store served
 * by a local SsmServer. SetMultipleWithSource comes last and fills only options that nothing else
 * set. Version and help requests end through the exit hook, but only after the files have been
 * read.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <sstream>

#include "test_env.h"

namespace qv::config {
namespace {

using testing::ScopedEnv;
using testing::SsmServer;
using testing::TempDir;

// Thrown by the exit hook so that a test sees where Parse would have ended the process.
struct Exited {
  // The status Parse handed to the exit hook; every version and help request here expects 0.
  int status;
};

// A record with a few options of the agent's kinds, its environment prefix cleared.
struct Fixture {
  // Init is called before any Add, as in every test in this file. SetExit makes a would-be process
  // exit unwind out of Parse as an Exited, which exitStatusOf catches.
  Fixture() {
    // Removes every QVT_ variable so the host's environment cannot feed values into these options.
    env.UnsetPrefix("QVT_");
    cfg.Name = "demo";
    cfg.Version = "1.2.3";
    cfg.BuildVersion = "demo built today";
    // Given without the underscore: an option is read from the prefix, "_" and its name in
    // capitals with dashes as underscores, so max-conn comes from QVT_MAX_CONN.
    cfg.EnvPrefix = "QVT";
    cfg.Init();
    cfg.Add(&max_conn, "max-conn", "Track at most this many connections");
    cfg.Add(&max_tag_slots, "max-tag-slots", "tags");
    cfg.Add(&log_dir, "log-dir", "log directory");
    cfg.Add(&token, "api-token", "The token");
    cfg.Add(&aggr, "aggr-uri", "aggregators");
    cfg.Add(&rate, "rate", "rate");
    cfg.Add(&dry_run, "dry-run", "dry run");
    // Usage prints this option's current value as "<sensitive>", while CurrentConfig still returns
    // the real value with Sensitive set.
    cfg.MarkSensitive("api-token");
    cfg.SetOutput(&out);
    cfg.SetExit([](int status) { throw Exited{status}; });
  }

  ScopedEnv env;
  Config cfg;
  std::ostringstream out;
  int max_conn = 8000;
  // A million, so that a file giving it as a JSON number shows how numbers arrive as text (see the
  // "a million is 1e+06" case).
  int max_tag_slots = 1000000;
  std::string log_dir = "/var/log/quorvane/";
  std::string token;
  StringSlice aggr{"/var/run/a.gob", "127.0.0.1:8034"};
  double rate = 1;
  bool dry_run = false;
};

// Returns the status passed to the exit hook, or -1 when Parse returned normally, in which case
// Parse's error is copied to *err if err is given.
int exitStatusOf(Fixture& f, const std::vector<std::string>& args, Error* err = nullptr) {
  try {
    const Error e = f.cfg.Parse({args});
    if (err != nullptr) *err = e;
  } catch (const Exited& x) {
    return x.status;
  }
  return -1;
}

// Which sources give the option "opt" a value, from the highest rank down.
struct Sources {
  // One flag per source, in the rank order the table expects, where cmd is highest and store is
  // lowest.
  bool cmd, cmd_preset, env, env_preset, file1, file2, file_preset, store;
};

TEST(ConfigPrecedence, TableOverAllSources) {
  // One key pair and two parameters under /qv. Both are read when the prefix is /qv, so "other"
  // shows a store value that no other source competes with.
  SsmServer server(nlohmann::json{
      {"keys", {{"AKID", {{"secret", "s3cret"}}}}},
      {"parameters",
       {{{"Name", "/qv/opt"}, {"Value", "store"}}, {{"Name", "/qv/other"}, {"Value", "store-other"}}}}});
  struct Case {
    Sources s;
    std::string value;
    std::string source;
  };
  // The first nine rows drop the highest remaining source one at a time, so each row's expected
  // value is its top source. The last three rows pair one high source with the store to show that
  // unset sources in between make no difference. A preset ranks just below its own source and
  // above the next source down: env-preset beats file1, and file2's own "opt" beats file-bundle,
  // which is also chosen in file2.
  const Case cases[] = {
      {{true, true, true, true, true, true, true, true}, "cmd", "args"},
      {{false, true, true, true, true, true, true, true}, "cmd-preset", "args"},
      {{false, false, true, true, true, true, true, true}, "env", "environ"},
      {{false, false, false, true, true, true, true, true}, "env-preset", "environ"},
      {{false, false, false, false, true, true, true, true}, "file1", "cfgfile"},
      {{false, false, false, false, false, true, true, true}, "file2", "cfgfile"},
      {{false, false, false, false, false, false, true, true}, "file-preset", "cfgfile"},
      {{false, false, false, false, false, false, false, true}, "store", "awsps"},
      {{false, false, false, false, false, false, false, false}, "default", ""},
      {{true, false, false, false, false, false, false, true}, "cmd", "args"},
      {{false, false, true, false, false, false, false, true}, "env", "environ"},
      {{false, false, false, false, false, true, false, true}, "file2", "cfgfile"},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << row++);
    Fixture f;
    // Points the store client at the local server with credentials the server accepts.
    testing::UseLocalSsm(f.env, server, "AKID", "s3cret");
    TempDir dir;
    std::string opt = "default";
    std::string other = "other-default";
    // Each bundle's single preset "on" sets opt. It is selected from the command line, from
    // QVT_ENV_BUNDLE or from file2 respectively.
    Bundle cmd_bundle(Bundle::Presets{{"on", {"opt=cmd-preset"}}});
    Bundle env_bundle(Bundle::Presets{{"on", {"opt=env-preset"}}});
    Bundle file_bundle(Bundle::Presets{{"on", {"opt=file-preset"}}});
    f.cfg.Add(&opt, "opt", "the option under test");
    f.cfg.Add(&other, "other", "an option only the store sets");
    f.cfg.Add(&cmd_bundle, "cmd-bundle", "");
    f.cfg.Add(&env_bundle, "env-bundle", "");
    f.cfg.Add(&file_bundle, "file-bundle", "");

    std::vector<std::string> args;
    if (c.s.cmd) args.push_back("--opt=cmd");
    // A single dash is accepted just like the double dash used for --opt.
    if (c.s.cmd_preset) args.push_back("-cmd-bundle=on");
    if (c.s.env) f.env.Set("QVT_OPT", "env");
    if (c.s.env_preset) f.env.Set("QVT_ENV_BUNDLE", "on");
    nlohmann::json file1 = nlohmann::json::object(), file2 = nlohmann::json::object();
    if (c.s.file1) file1["opt"] = "file1";
    if (c.s.file2) file2["opt"] = "file2";
    if (c.s.file_preset) file2["file-bundle"] = "on";
    // ConfigFile is a comma-separated list. Both files always exist, holding an empty object when
    // their row sets nothing.
    f.cfg.ConfigFile = dir.Write("1.conf", file1.dump()) + "," + dir.Write("2.conf", file2.dump());
    // With an empty prefix the store gives nothing, so row nine keeps "default" with an empty
    // source.
    f.cfg.ParameterStorePrefix = c.s.store ? "/qv" : "";

    ASSERT_TRUE(f.cfg.Parse({args}).IsNil());
    EXPECT_EQ(opt, c.value);
    // Source labels are "args", "environ", "cfgfile" and "awsps", and "" for a value still at its
    // default.
    EXPECT_EQ(f.cfg.SourceOf("opt"), c.source);
    EXPECT_EQ(other, c.s.store ? "store-other" : "other-default");

    // The service's values come last of all: they fill only what no other source set.
    f.cfg.SetMultipleWithSource("api", {{"opt", "api"}, {"max-conn", "12"}, {"no-such", "1"}, {"rate", "x"}});
    // In row nine no source set opt, so the service fills it with "api"; every other row keeps the
    // value from the table.
    EXPECT_EQ(opt, c.source.empty() ? "api" : c.value);
    EXPECT_EQ(f.cfg.SourceOf("opt"), c.source.empty() ? "api" : c.source);
    EXPECT_EQ(f.max_conn, 12);
    EXPECT_EQ(f.cfg.SourceOf("max-conn"), "api");
    // "x" does not parse as a double, so rate keeps 1 and its source stays empty.
    EXPECT_EQ(f.rate, 1);
    EXPECT_EQ(f.cfg.SourceOf("rate"), "");
  }
}

// Checks how environment variables are matched and converted: unknown names and unparsable values
// are dropped silently.
TEST(ConfigEnvironment, VariablesWithThePrefix) {
  Fixture f;
  f.env.Set("QVT_MAX_CONN", "100");
  f.env.Set("QVT_UNKNOWN_THING", "1");
  f.env.Set("QVT_RATE", "fast");  // unparsable: ignored
  // Lower case after the prefix still matches log-dir.
  f.env.Set("QVT_log_dir", "/tmp/env-logs");
  f.env.Set("QVTX_DRY_RUN", "true");  // not the prefix followed by "_"
  // Only commas split a list, so "u2=x" stays one item.
  f.env.Set("QVT_AGGR_URI", "u1,u2=x");
  ASSERT_TRUE(f.cfg.Parse({{}}).IsNil());
  EXPECT_EQ(f.max_conn, 100);
  EXPECT_EQ(f.cfg.SourceOf("max-conn"), "environ");
  EXPECT_EQ(f.rate, 1);
  EXPECT_EQ(f.cfg.SourceOf("rate"), "");
  EXPECT_EQ(f.log_dir, "/tmp/env-logs");
  EXPECT_FALSE(f.dry_run);
  EXPECT_EQ(f.aggr.Items(), (std::vector<std::string>{"u1", "u2=x"}));

  // A command-line value outranks the same option in the environment.
  Fixture g;
  g.env.Set("QVT_MAX_CONN", "100");
  ASSERT_TRUE(g.cfg.Parse({{"-max-conn", "7"}}).IsNil());
  EXPECT_EQ(g.max_conn, 7);
  EXPECT_EQ(g.cfg.SourceOf("max-conn"), "args");
}

TEST(ConfigEnvironment, EqualsSignInPrefixFails) {
  Fixture f;
  // An environment variable name cannot hold '=', so Parse rejects the prefix and returns this
  // error.
  f.cfg.EnvPrefix = "Q=V";
  EXPECT_EQ(f.cfg.Parse({{}}).Message(), "invalid character in environment prefix: '='");
}

// "--log-dir=" still wins over the environment and the file, yet its source is reported as empty.
// The token shows the file was read all the same.
TEST(ConfigCmdline, EmptyValueWinsWithoutSource) {
  Fixture f;
  TempDir dir;
  f.env.Set("QVT_LOG_DIR", "/env");
  f.cfg.ConfigFile = dir.Write("a.conf", R"({"log-dir": "/file", "api-token": "file-token"})");
  ASSERT_TRUE(f.cfg.Parse({{"--log-dir="}}).IsNil());
  EXPECT_EQ(f.log_dir, "");
  EXPECT_EQ(f.cfg.SourceOf("log-dir"), "");
  EXPECT_EQ(f.token, "file-token");
  EXPECT_EQ(f.cfg.SourceOf("api-token"), "cfgfile");
}

TEST(ConfigCmdline, ParseErrorsReturned) {
  Fixture f;
  // Value errors come back as an Error; Parse does not exit.
  EXPECT_EQ(f.cfg.Parse({{"-max-conn=x"}}).Message(), "invalid value \"x\" for flag -max-conn: parse error");
  Fixture g;
  // The name is reported with one dash even though it was given with two.
  EXPECT_EQ(g.cfg.Parse({{"--bogus"}}).Message(), "flag provided but not defined: -bogus");
}

TEST(ConfigFiles, Rules) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // contents; "<missing>" for a path that does not exist
    bool given;                      // named with config-file on the command line
    std::string error;               // substring of the expected error, empty for none
    int max_conn;
    int max_tag_slots;
    std::string log_dir;
  };
  // The cases show the following. Files merge key by key, and an earlier file wins: in the first
  // case log-dir is "/one" while max-conn 5 comes from the second file. A JSON number reaches the
  // option as text, so 1000000 arrives as "1e+06" and fails the integer parse, while the quoted
  // "1000000" passes. A missing file is skipped only when the list did not come from the command
  // line. In the syntax-error case, column 16 is the "}" after the trailing comma. A bad value
  // leaves every key of that file unapplied: log-dir keeps its default in the "bad value stops"
  // case.
  const Case cases[] = {
      {"first file wins",
       {R"({"log-dir": "/one"})", R"({"log-dir": "/two", "max-conn": 5})"},
       false,
       "",
       5,
       1000000,
       "/one"},
      {"number accepted", {R"({"max-conn": 8000})"}, false, "", 8000, 1000000, "/var/log/quorvane/"},
      {"a million is 1e+06",
       {R"({"max-tag-slots": 1000000})"},
       false,
       "0.conf: invalid value \"1e+06\" for max-tag-slots: parse error",
       8000,
       1000000,
       "/var/log/quorvane/"},
      {"a million as text",
       {R"({"max-tag-slots": "1000000"})"},
       false,
       "",
       8000,
       1000000,
       "/var/log/quorvane/"},
      {"unknown key ignored",
       {R"({"no-such-option": 1, "max-conn": 9})"},
       false,
       "",
       9,
       1000000,
       "/var/log/quorvane/"},
      {"missing default skipped",
       {"<missing>", R"({"max-conn": 3})"},
       false,
       "",
       3,
       1000000,
       "/var/log/quorvane/"},
      {"missing given fails",
       {"<missing>"},
       true,
       "no such file or directory",
       8000,
       1000000,
       "/var/log/quorvane/"},
      {"empty file fails", {""}, false, "unexpected end of input", 8000, 1000000, "/var/log/quorvane/"},
      {"empty object", {"{}"}, false, "", 8000, 1000000, "/var/log/quorvane/"},
      {"syntax error names file, line and column",
       {R"({"max-conn": 1,})"},
       false,
       "0.conf: parse error at line 1, column 16: syntax error",
       8000,
       1000000,
       "/var/log/quorvane/"},
      {"bad value stops",
       {R"({"max-conn": "many", "log-dir": "/x"})"},
       false,
       "0.conf: invalid value \"many\" for max-conn: parse error",
       8000,
       1000000,
       "/var/log/quorvane/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    TempDir dir;
    std::string list;
    // Builds a list such as "<dir>/0.conf,<dir>/1.conf", where "<missing>" entries are paths
    // inside the temporary directory that are never written.
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      if (!list.empty()) list += ",";
      const std::string name = std::to_string(i) + ".conf";
      list += c.files[i] == "<missing>" ? dir.path() + "/" + name : dir.Write(name, c.files[i]);
    }
    Error err;
    if (c.given) {
      // The list goes as a separate argument after the option name, as a user would type it.
      err = f.cfg.Parse({{"-config-file", list}});
    } else {
      f.cfg.ConfigFile = list;
      err = f.cfg.Parse({{}});
    }
    if (c.error.empty()) {
      EXPECT_TRUE(err.IsNil()) << err.Message();
    } else {
      // Matched as a substring, because the full message starts with the temporary path.
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    }
    EXPECT_EQ(f.max_conn, c.max_conn);
    EXPECT_EQ(f.max_tag_slots, c.max_tag_slots);
    EXPECT_EQ(f.log_dir, c.log_dir);
  }
}

TEST(ConfigFiles, ListNamedInEnvironmentMustExist) {
  Fixture f;
  TempDir dir;
  // A list named in the environment must exist, just like one from the command line. The error
  // starts with "open " and the path.
  f.env.Set("QVT_CONFIG_FILE", dir.path() + "/none.conf");
  EXPECT_EQ(f.cfg.Parse({{}}).Message(), "open " + dir.path() + "/none.conf: no such file or directory");

  Fixture g;  // an empty list names no file at all
  // "--config-file=" yields an empty list, which names no file and so cannot fail.
  EXPECT_TRUE(g.cfg.Parse({{"--config-file="}}).IsNil());
}

TEST(ConfigVersion, AnsweredBeforeEnvironmentAndFiles) {
  Fixture f;
  f.env.Set("QVT_MAX_CONN", "100");
  // The output is Name, " version ", Version and a newline, and the exit status is 0. The
  // command-line value 5 is still in place when Parse exits.
  EXPECT_EQ(exitStatusOf(f, {"--version", "-max-conn=5"}), 0);
  EXPECT_EQ(f.out.str(), "demo version 1.2.3\n");
  EXPECT_EQ(f.max_conn, 5);

  Fixture g;
  // -build-version prints BuildVersion alone.
  EXPECT_EQ(exitStatusOf(g, {"-build-version"}), 0);
  EXPECT_EQ(g.out.str(), "demo built today\n");

  // The files are read before the version is answered, so a broken one still fails.
  for (const char* content : {"{", R"({"max-conn": "lots"})"}) {
    Fixture h;
    TempDir dir;
    h.cfg.ConfigFile = dir.Write("bad.conf", content);
    Error err;
    // -1 means the exit hook never ran: the broken file made Parse return an error before the
    // version was printed, so nothing was written.
    EXPECT_EQ(exitStatusOf(h, {"-version"}, &err), -1) << content;
    EXPECT_FALSE(err.IsNil()) << content;
    EXPECT_EQ(h.out.str(), "");
  }
}

// The help output's current-value table reflects the environment and the file. It masks the
// sensitive token even when the token is given on the command line, and it leaves out hidden
// options, including the built-in build-version.
TEST(ConfigHelp, ShowsValuesAfterAllSourcesWithoutHidden) {
  Fixture f;
  TempDir dir;
  bool secret_opt = false;
  f.cfg.Add(&secret_opt, "secret-opt", "hidden one");
  f.cfg.Hide({"secret-opt"});
  f.env.Set("QVT_LOG_DIR", "/from-env");
  f.cfg.ConfigFile = dir.Write("a.conf", R"({"max-conn": 77})");
  EXPECT_EQ(exitStatusOf(f, {"-h", "--api-token", "abc"}), 0);
  const std::string usage = f.out.str();
  // The flag name is padded so the quoted value starts at column 31.
  EXPECT_NE(usage.find("  -log-dir                     \"/from-env\"\n"), std::string::npos) << usage;
  EXPECT_NE(usage.find("  -max-conn                    \"77\"\n"), std::string::npos);
  EXPECT_NE(usage.find("  -api-token                   \"<sensitive>\"\n"), std::string::npos);
  EXPECT_EQ(usage.find("abc"), std::string::npos);
  EXPECT_EQ(usage.find("secret-opt"), std::string::npos);
  EXPECT_EQ(usage.find("build-version"), std::string::npos);

  Fixture g;
  EXPECT_EQ(exitStatusOf(g, {"-help-json"}), 0);
  // JSON help begins with name, version and buildVersion in that order, and the output ends with a
  // newline.
  EXPECT_EQ(
      g.out.str().rfind("{\"name\":\"demo\",\"version\":\"1.2.3\",\"buildVersion\":\"demo built today\",", 0),
      0u)
      << g.out.str();
  EXPECT_EQ(g.out.str().back(), '\n');
}

// The usage layout, written out by hand: defaults in quotes from column 3, usage texts from column 31
// (a left part of 31 characters or more goes on a line of its own), then the current values.
TEST(ConfigUsage, LayoutCharacterForCharacter) {
  // A bare Config with no prefix and no exit hook. Parse is given no help or version option here,
  // so it never needs to exit.
  Config cfg;
  std::ostringstream out;
  cfg.Name = "demo";
  cfg.Synopsis = "a demo program";
  cfg.Version = "1.2.3";
  cfg.Init();
  std::string fits = "123456", overflows = "123456", token, quote = "say \"hi\"\t\\";
  int n = 5;
  bool hidden = false;
  cfg.Add(&fits, "abcdefghijklmnopqr", "exact");
  cfg.Add(&overflows, "abcdefghijklmnopqrs", "over");
  cfg.Add(&token, "api-token", "The token");
  cfg.Add(&n, "n", "a number");
  cfg.Add(&quote, "quote", "escapes");
  cfg.Add(&hidden, "secret-stuff", "not shown");
  // Hiding a name that was never registered is accepted without error.
  cfg.Hide({"secret-stuff", "never-registered"});
  cfg.MarkSensitive("api-token");
  cfg.SetOutput(&out);
  // n changes to 6, but the first table still shows the default 5. The token's empty default
  // prints as "" in the first table, while its current value is masked in the second.
  ASSERT_TRUE(cfg.Parse({{"-api-token=t0ps3cret", "-n", "6"}}).IsNil());
  cfg.Usage(false);
  // Options, built-ins included, are listed in name order. The current-value table has a header
  // and a rule of 44 dashes.
  const std::string want =
      "demo is a demo program\n"
      "\n"
      "  -abcdefghijklmnopqr=\"123456\" exact\n"
      "  -abcdefghijklmnopqrs=\"123456\"\n"
      "                               over\n"
      "  -api-token=\"\"                The token\n"
      "  -config-file=\"\"              Read configuration from this array of files\n"
      "  -help=\"false\"                Show this usage message\n"
      "  -help-json=\"false\"           Show this usage message as JSON\n"
      "  -n=\"5\"                       a number\n"
      "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
      "  -quote=\"say \\\"hi\\\"\\t\\\\\"      escapes\n"
      "  -version=\"false\"             Show version and exit\n"
      "\n"
      "  Flag                         Current value\n"
      "--------------------------------------------\n"
      "  -abcdefghijklmnopqr          \"123456\"\n"
      "  -abcdefghijklmnopqrs         \"123456\"\n"
      "  -api-token                   \"<sensitive>\"\n"
      "  -config-file                 \"\"\n"
      "  -help                        \"false\"\n"
      "  -help-json                   \"false\"\n"
      "  -n                           \"6\"\n"
      "  -parameter-store-prefix      \"\"\n"
      "  -quote                       \"say \\\"hi\\\"\\t\\\\\"\n"
      "  -version                     \"false\"\n";
  EXPECT_EQ(out.str(), want);

  std::ostringstream all;
  cfg.SetOutput(&all);
  // Usage(true) also lists hidden options and the built-ins h and build-version, but the sensitive
  // value still never appears.
  cfg.Usage(true);
  EXPECT_NE(all.str().find("  -build-version=\"false\"       Show build version and exit\n"),
            std::string::npos);
  EXPECT_NE(all.str().find("  -h=\"false\"                   Show this usage message\n"), std::string::npos);
  EXPECT_NE(all.str().find("  -secret-stuff=\"false\"        not shown\n"), std::string::npos);
  EXPECT_NE(all.str().find("  -secret-stuff                \"false\"\n"), std::string::npos);
  EXPECT_EQ(all.str().find("t0ps3cret"), std::string::npos);
}

TEST(ConfigUsage, JsonForms) {
  Config cfg;
  cfg.Name = "demo";
  cfg.Version = "1.2.3";
  cfg.BuildVersion = "b<1>&";
  cfg.Init();
  std::string url = "http://x/?a=1&b=<2>";
  std::string token = "default-secret";
  cfg.Add(&url, "url", "Where <to> & go");
  cfg.Add(&token, "token", "t");
  cfg.MarkSensitive("token");
  // Only the built-ins and the two options; hide some built-ins to keep the texts short.
  std::ostringstream out;
  cfg.SetOutput(&out);
  // UsageJSON(false, false) gives one line with no hidden options and no scope field. Characters
  // such as <, > and & are written as they are, not escaped.
  cfg.UsageJSON(false, false);
  const std::string opts =
      R"({"name":"config-file","description":"Read configuration from this array of files","default":""},)"
      R"({"name":"help","description":"Show this usage message","default":"false"},)"
      R"({"name":"help-json","description":"Show this usage message as JSON","default":"false"},)"
      R"({"name":"parameter-store-prefix","description":"Parameter store prefixes comma separated","default":""},)"
      R"({"name":"token","description":"t","default":"<sensitive>"},)"
      R"({"name":"url","description":"Where <to> & go","default":"http://x/?a=1&b=<2>"},)"
      R"({"name":"version","description":"Show version and exit","default":"false"})";
  // The sensitive option's default "default-secret" is replaced by "<sensitive>".
  EXPECT_EQ(out.str(),
            R"({"name":"demo","version":"1.2.3","buildVersion":"b<1>&","options":[)" + opts + "]}\n");

  std::ostringstream indented;
  cfg.Synopsis = "syn";
  cfg.SetOutput(&indented);
  // UsageJSON(true, true) indents by two spaces, adds the synopsis now that it is set, lists
  // hidden options and gives every option a scope of "hidden" or "public".
  cfg.UsageJSON(true, true);
  const std::string head =
      "{\n"
      "  \"name\": \"demo\",\n"
      "  \"version\": \"1.2.3\",\n"
      "  \"synopsis\": \"syn\",\n"
      "  \"buildVersion\": \"b<1>&\",\n"
      "  \"options\": [\n"
      "    {\n"
      "      \"name\": \"build-version\",\n"
      "      \"description\": \"Show build version and exit\",\n"
      "      \"default\": \"false\",\n"
      "      \"scope\": \"hidden\"\n"
      "    },\n"
      "    {\n"
      "      \"name\": \"config-file\",\n";
  EXPECT_EQ(indented.str().substr(0, head.size()), head);
  const std::string tail = "      \"scope\": \"public\"\n    }\n  ]\n}\n";
  EXPECT_EQ(indented.str().substr(indented.str().size() - tail.size()), tail);

  // MarshalJSON is one line that includes hidden options with their scope, and it still masks the
  // sensitive default.
  const std::string marshal = cfg.MarshalJSON();
  EXPECT_EQ(marshal.find('\n'), std::string::npos);
  EXPECT_NE(marshal.find(
                R"({"name":"h","description":"Show this usage message","default":"false","scope":"hidden"})"),
            std::string::npos);
  EXPECT_NE(
      marshal.find(
          R"({"name":"url","description":"Where <to> & go","default":"http://x/?a=1&b=<2>","scope":"public"})"),
      std::string::npos);
  EXPECT_EQ(marshal.find("default-secret"), std::string::npos);
}

TEST(ConfigCurrent, EveryOptionWithSourceAndMark) {
  Fixture f;
  bool hidden = false;
  f.cfg.Add(&hidden, "hidden-one", "");
  f.cfg.Hide({"hidden-one"});
  f.env.Set("QVT_RATE", "2.5");
  ASSERT_TRUE(f.cfg.Parse({{"-api-token=abc", "-hidden-one"}}).IsNil());
  const CurrentOptions cur = f.cfg.CurrentConfig();
  // The 7 built-ins are config-file, help, help-json, parameter-store-prefix, version,
  // build-version and h.
  EXPECT_EQ(cur.size(), 15u);  // 7 built-in, 7 of the fixture, 1 hidden
  const auto check = [&](const std::string& name, const std::string& value, const std::string& source,
                         bool sens) {
    ASSERT_EQ(cur.count(name), 1u) << name;
    EXPECT_EQ(cur.at(name).Value, value) << name;
    EXPECT_EQ(cur.at(name).Source, source) << name;
    EXPECT_EQ(cur.at(name).Sensitive, sens) << name;
  };
  // CurrentConfig returns the sensitive value itself and leaves the masking to the caller through
  // Sensitive.
  check("api-token", "abc", "args", true);
  check("hidden-one", "true", "args", false);
  check("rate", "2.5", "environ", false);
  // Options still at their default report an empty source.
  check("max-conn", "8000", "", false);
  check("aggr-uri", "/var/run/a.gob,127.0.0.1:8034", "", false);
  check("h", "false", "", false);
}

TEST(ConfigBundles, PresetSelectionRules) {
  Fixture f;
  TempDir dir;
  Bundle profile(
      Bundle::Presets{{"small", {"max-conn=10", "dry-run"}}, {"big", {"max-conn=100000", "log-dir=/big"}}});
  f.cfg.Add(&profile, "profile", "a preset");
  // The command line selects the preset; the environment's selection of the same bundle does not count.
  f.env.Set("QVT_PROFILE", "big");
  f.cfg.ConfigFile = dir.Write("a.conf", R"({"max-conn": 55})");
  // "small" is applied with the rank of the command line: its max-conn 10 beats the file's 55 and
  // is reported as "args". The environment's "big" applies nothing, so log-dir stays at its
  // default.
  ASSERT_TRUE(f.cfg.Parse({{"-profile=small"}}).IsNil());
  EXPECT_EQ(profile.Selected(), "small");
  EXPECT_EQ(f.max_conn, 10);
  EXPECT_EQ(f.cfg.SourceOf("max-conn"), "args");
  EXPECT_TRUE(f.dry_run);
  EXPECT_EQ(f.log_dir, "/var/log/quorvane/");

  Fixture g;
  Bundle p2(Bundle::Presets{{"small", {"max-conn=10"}}});
  g.cfg.Add(&p2, "profile", "a preset");
  // An unknown preset on the command line is a value error that names the flag.
  EXPECT_EQ(g.cfg.Parse({{"-profile=huge"}}).Message(),
            "invalid value \"huge\" for flag -profile: invalid bundle value huge");

  // The service selects a preset only when none is selected; an unknown preset name is ignored.
  Fixture h;
  Bundle p3(Bundle::Presets{{"small", {"max-conn=10", "rate=x"}}});
  h.cfg.Add(&p3, "profile", "a preset");
  ASSERT_TRUE(h.cfg.Parse({{"-log-dir=/cmd"}}).IsNil());
  // "nope" is not a preset, so it is ignored and nothing is selected.
  h.cfg.SetMultipleWithSource("api", {{"profile", "nope"}});
  EXPECT_EQ(p3.Selected(), "");
  // "small" sets max-conn with source "api", while the service's own log-dir loses to the command
  // line. The preset's unparsable "rate=x" does not stop the rest.
  h.cfg.SetMultipleWithSource("api", {{"profile", "small"}, {"log-dir", "/api"}});
  EXPECT_EQ(p3.Selected(), "small");
  EXPECT_EQ(h.max_conn, 10);
  EXPECT_EQ(h.cfg.SourceOf("max-conn"), "api");
  EXPECT_EQ(h.log_dir, "/cmd");
}

TEST(ConfigParameterStore, PagesPrefixesAndFailures) {
  // With page_size 1 each parameter comes back in its own page, so the request count equals the
  // number of parameters read.
  SsmServer server(nlohmann::json{{"keys", {{"AKID", {{"secret", "s3cret"}}}}},
                                  {"page_size", 1},
                                  {"parameters",
                                   {{{"Name", "/a/max-conn"}, {"Value", "11"}},
                                    {{"Name", "/a/log-dir"}, {"Value", "/from-a"}},
                                    {{"Name", "/a/rate"}, {"Value", "not-a-number"}},
                                    {{"Name", "/b/log-dir"}, {"Value", "/from-b"}},
                                    {{"Name", "/b/api-token"}, {"Value", "tok"}}}}});
  Fixture f;
  testing::UseLocalSsm(f.env, server, "AKID", "s3cret");
  // Both "/a" and "/b/" are accepted, with or without a trailing slash. "/a/rate" does not parse
  // as a double and is skipped without error.
  ASSERT_TRUE(f.cfg.Parse({{"-parameter-store-prefix", "/a,/b/"}}).IsNil());
  EXPECT_EQ(f.max_conn, 11);
  EXPECT_EQ(f.log_dir, "/from-a");
  EXPECT_EQ(f.token, "tok");
  EXPECT_EQ(f.rate, 1);
  EXPECT_EQ(f.cfg.SourceOf("log-dir"), "awsps");
  EXPECT_EQ(f.cfg.SourceOf("rate"), "");
  EXPECT_EQ(server.Requests().size(), 5u);  // three pages under /a/, two under /b/

  Fixture g;
  // With a wrong secret the server rejects the signature. Parse returns the service's error code
  // as the message start and applies nothing.
  testing::UseLocalSsm(g.env, server, "AKID", "wrong");
  const Error err = g.cfg.Parse({{"-parameter-store-prefix=/a"}});
  EXPECT_EQ(err.Message().rfind("InvalidSignatureException: ", 0), 0u) << err.Message();
  EXPECT_EQ(g.max_conn, 8000);

  Fixture h;
  testing::UseLocalSsm(h.env, server, "AKID", "s3cret");
  // Without AWS_REGION the client cannot be built, and Parse returns a fixed message.
  h.env.Unset("AWS_REGION");
  EXPECT_EQ(h.cfg.Parse({{"-parameter-store-prefix=/a"}}).Message(), "Failed to create ssm client");
}

}  // namespace
}  // namespace qv::config
