// Start-up failures of the built agent: each ends the process with its status and its FATAL line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/agent_process.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;

// What one agent run leaves for a test to check: its exit code and everything it wrote.
struct Outcome {
  // Stays -1 when the agent did not exit normally (a signal, or still running at the deadline), so
  // no expected exit code can match it.
  int status = -1;
  std::string out;
};

// Starts the agent, as `uid` when given and with `env` as its environment, and waits up to 20 s
// for it to end. It uses EXPECT rather than ASSERT so that a failed start or a hang still returns
// the output for the caller's messages.
Outcome run(const std::vector<std::string>& args, std::optional<uid_t> uid = std::nullopt,
            std::vector<std::string> env = {}) {
  AgentProcess agent(args, uid, std::move(env));
  EXPECT_TRUE(agent.Started());
  const std::optional<int> status = agent.Finish(20s);
  EXPECT_TRUE(status.has_value()) << "the agent did not end: " << agent.Output();
  Outcome o;
  o.out = agent.Output();
  // The exit code is decoded only for a normal exit; a wait status from a signal leaves status at
  // -1.
  if (status && WIFEXITED(*status)) o.status = WEXITSTATUS(*status);
  return o;
}

class AgentSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(AgentBinary())) << AgentBinary();
    // mkdtemp needs a writable array that ends in six X's and rewrites them in place with the
    // folder's name.
    char tmpl[] = "/tmp/qve2eXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    // A regular file, so that a --log-dir below it can never be created and opening the log file
    // fails.
    std::ofstream(tmp_ + "/a-file") << "not a directory\n";
    std::ofstream(tmp_ + "/open-keys.log") << "";
    // Mode 0604 (owner read and write plus others read) is the case the tls-keylog check refuses
    // as readable by every user.
    std::filesystem::permissions(tmp_ + "/open-keys.log", std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write |
                                                              std::filesystem::perms::others_read);
    capture_ = SourceDir() + "/testdata/es_exchanges.pcap";
  }
  // Removes everything the cases created, including the lock and link folders.
  void TearDown() override { std::filesystem::remove_all(tmp_); }

  std::string tmp_;
  std::string capture_;
};

// Each case starts from a base that passes every check, so the start fails only on the flag the
// case adds. Extra flags go after the base ones: the --host-id=0, --binding= and --log-type cases
// expect the later value to be the one the agent uses.
TEST_F(AgentSetupTest, FailuresEndWithTheirStatusAndFatalLine) {
  const std::vector<std::string> base = {"--host-id=1", "--log-type=stderr", "--dump-file=" + capture_,
                                         "--binding=127.0.0.1:9200"};
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;
  };
  // The numbers from 1 to 7 are exit codes that each failure is expected to end with. Each range
  // case gives a value one past a bound of the range that its message states.
  const Case cases[] = {
      {with({"--no-such-flag"}), 1, "flag provided but not defined: -no-such-flag"},
      {with({"--host-id=0"}), 1, "host-id flag required."},
      {with({"--api-token="}), 3, "api-token flag required."},
      {with({"--proxy-uri=ftp://proxy.example:21"}), 4, "bad proxy: unknown scheme ftp"},
      {with({"--fetch-config=true"}), 7, "failed to get config from the API: "},
      {with({"--log-type=journal"}), 1, "illegal value for --log-type:journal"},
      {with({"--log-type=file", "--log-dir=" + tmp_ + "/a-file/logs"}), 1,
       "open " + tmp_ + "/a-file/logs/qv-es-query_1.log"},
      {with({"--binding="}), 1, "binding flag required."},
      {with({"--binding=HN=abc@(127.0.0.1:9200"}), 1, "invalid binding HN=abc@(127.0.0.1:9200"},
      {with({"--capture-mode=turbo"}), 1, "Unknown capture mode"},
      {with({"--max-conn=0"}), 1, "invalid max-conn 0: it must be at least 1"},
      {with({"--max-conn=-5"}), 1, "invalid max-conn -5: it must be at least 1"},
      {with({"x.pcap", "--max-conn=5"}), 1, "unexpected argument \"x.pcap\": qv-es-query takes only options"},
      {with({"--query-audit-pattern=(unclosed"}), 1, "Invalid audit pattern: "},
      {with({"--query-blacklist-pattern=[z-a]"}), 1, "Invalid blacklist pattern: "},
      {with({"--max-query-slots=0"}), 1, "invalid max-query-slots 0: it must be from 1 to 10000000"},
      {with({"--max-query-slots=2000000000"}), 1,
       "invalid max-query-slots 2000000000: it must be from 1 to 10000000"},
      {with({"--max-sample-slots=1048589"}), 1,
       "invalid max-sample-slots 1048589: it must be from 0 to 1048588"},
      {with({"--max-tag-slots=-1"}), 1, "invalid max-tag-slots -1: it must be from 0 to 1048588"},
      {with({"--digest-queue-size=100001"}), 1,
       "invalid digest-queue-size 100001: it must be from 0 to 100000"},
      {with({"--tls-keylog=" + tmp_ + "/open-keys.log"}), 1,
       "tls-keylog \"" + tmp_ + "/open-keys.log\" is readable by every user"},
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.args);
    // The expected line goes into the message as well, so a wrong status shows which case failed.
    EXPECT_EQ(o.status, c.status) << c.line << "\n" << o.out;
    // At the default level (INFO) every line carries the process id.
    const std::size_t fatal = o.out.find("[FATAL] pid[");
    ASSERT_NE(fatal, std::string::npos) << o.out;
    // The search starts at the FATAL tag, and the "] " before the line ties it to the end of a
    // bracketed prefix. Together these prove that the FATAL entry itself carries the message.
    EXPECT_NE(o.out.find("] " + c.line, fatal), std::string::npos) << o.out;
    // No start-up failure may get as far as binding.
    EXPECT_EQ(o.out.find("starting, binding to"), std::string::npos) << "the run sequence started: " << o.out;
  }
}

// With the log in a file, whoever started the agent still sees why it would not start: the FATAL line
// goes to the log file and to the original standard error (a pipe here).
TEST_F(AgentSetupTest, FatalLinesReachTheTerminalWhenLoggingToAFile) {
  // An empty --binding makes the start fail after the file log is set up, so the line must show up
  // both in the pipe and in the file.
  const Outcome o =
      run({"--host-id=5", "--log-type=file", "--log-dir=" + tmp_, "--dump-file=" + capture_, "--binding="});
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_NE(o.out.find("[FATAL] pid["), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("binding flag required."), std::string::npos) << o.out;
  // The file is named after the program and the host id, which is 5 here.
  std::ifstream log(tmp_ + "/qv-es-query_5.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("binding flag required."), std::string::npos) << text;
}

// One instance per host id: a second one ends with status 5, unless the supervisor started it.
TEST_F(AgentSetupTest, TheLockAdmitsOneInstancePerHostUnlessSupervised) {
  const std::string locks = tmp_ + "/locks";
  std::filesystem::create_directories(locks);
  // A read-only descriptor is enough for flock. The name follows the agent's pattern
  // qv-es-query_<host id> for host 3.
  const int held = ::open((locks + "/qv-es-query_3").c_str(), O_RDONLY | O_CREAT, 0400);
  ASSERT_GE(held, 0);
  // LOCK_NB keeps the test from blocking. While this process holds the exclusive lock, the agent's
  // own attempt on the file fails.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const std::vector<std::string> args = {"--host-id=3",
                                         "--log-type=stderr",
                                         "--lock-dir=" + locks,
                                         "--dump-file=" + capture_,
                                         "--binding=127.0.0.1:9200",
                                         "--dry-run"};
  // Every run here passes --dry-run. The runs that get past the lock are expected to end with
  // status 0.
  const Outcome second = run(args);
  EXPECT_EQ(second.status, 5) << second.out;
  EXPECT_NE(second.out.find("another instance appears to be running\n"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("starting, binding to"), std::string::npos) << second.out;

  // The same arguments with only the supervisor variable added: the held lock no longer stops the
  // start.
  const Outcome supervised = run(args, std::nullopt, {"__QV_SUPERVISOR=1"});
  EXPECT_EQ(supervised.status, 0) << supervised.out;

  std::vector<std::string> other = args;
  // The host id is the first argument, so this swaps in host 4, whose lock file nobody holds.
  other[0] = "--host-id=4";
  EXPECT_EQ(run(other).status, 0) << "another host id has a lock of its own";
  ::close(held);
}

// A root agent writes its lock file, its query log and its sibling sockets only where no other user
// can plant a link or a file of theirs: each refusal ends the start with status 5 and says which path
// and why, and no link is followed.
TEST_F(AgentSetupTest, FilesAndFoldersOthersCouldChangeAreRefused) {
  // Never created by the test. If a refused path's link were followed on a write or create, this
  // file would appear and the check in the loop would fail.
  const std::string target = tmp_ + "/target";
  const auto folder = [&](const std::string& name, std::filesystem::perms perms) {
    const std::string dir = tmp_ + "/" + name;
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, perms);
    return dir;
  };
  using std::filesystem::perms;
  // Mode 0755. Adding group write gives 0775, adding others write gives 0757, and perms::all gives
  // 0777. These are the modes that the expected lines quote.
  const perms open =
      perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec;
  const std::string linkedLocks = folder("linked-locks", open);
  // The link has the exact name the lock file for host 3 would have, so the agent meets it rather
  // than a fresh file.
  std::filesystem::create_symlink(target, linkedLocks + "/qv-es-query_3");
  const std::string linkedLog = folder("linked-log", open);
  std::filesystem::create_symlink(target, linkedLog + "/queries.csv");

  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  std::vector<Case> cases = {
      {{"--lock-dir=" + linkedLocks},
       "lock refused: file " + linkedLocks + "/qv-es-query_3: a symbolic link"},
      {{"--lock-dir=" + folder("group-locks", open | perms::group_write)},
       "lock refused: folder " + tmp_ + "/group-locks: writable by group or others (mode 0775)"},
      {{"--lock-dir=" + folder("world-locks", open | perms::others_write)},
       "lock refused: folder " + tmp_ + "/world-locks: writable by group or others (mode 0757)"},
      {{"--query-log=" + linkedLog + "/queries.csv"},
       "query log refused: file " + linkedLog + "/queries.csv: a symbolic link"},
      {{"--query-log=" + folder("shared-log", perms::all) + "/queries.csv"},
       "query log refused: folder " + tmp_ + "/shared-log: writable by group or others (mode 0777)"},
      {{"--run-dir=" + folder("shared-run", perms::all)},
       "run folder refused: folder " + tmp_ + "/shared-run: writable by group or others (mode 0777)"},
  };
  // Only root can give a folder to another uid, so the ownership case runs only as root.
  if (::geteuid() == 0) {
    const std::string foreign = folder("foreign-locks", open);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    cases.push_back({{"--lock-dir=" + foreign}, "lock refused: folder " + foreign + ": owned by uid 65534"});
  }
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--host-id=3", "--log-type=stderr", "--dump-file=" + capture_,
                                     "--binding=127.0.0.1:9200"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 5) << c.line << "\n" << o.out;
    EXPECT_NE(o.out.find("[FATAL] pid["), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("] " + c.line), std::string::npos) << c.line << "\n" << o.out;
    EXPECT_FALSE(std::filesystem::exists(target)) << "a planted link was followed: " << c.line;
  }
}

// A service that takes the connection and never answers: the configuration fetch gives up at the TLS
// handshake limit (15 s) and the start ends with its fatal line and status 7, inside the bound the
// README states (60 s, the limit of one request).
TEST_F(AgentSetupTest, AServiceThatNeverAnswersEndsTheStartWithStatusSeven) {
  // The socket is bound and listening but never accepts. The kernel completes the TCP handshake
  // from its backlog, so the agent connects, but its TLS ClientHello gets no reply.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in addr lets the system pick a free port, which getsockname then reads back.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 16), 0);  // the kernel completes each connection; nothing is ever sent
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string api = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  AgentProcess agent({"--host-id=9", "--log-type=stderr", "--fetch-config=true", "--api-uri=" + api,
                      "--binding=127.0.0.1:9200", "--dump-file=" + capture_});
  const std::optional<int> status = agent.Finish(60s);
  ::close(silent);
  // ASSERT, so that WEXITSTATUS is never read from a missing or signal status.
  ASSERT_TRUE(status && WIFEXITED(*status)) << "the start-up outlived 60 s:\n" << agent.Output();
  EXPECT_EQ(WEXITSTATUS(*status), 7) << agent.Output();
  // The request path carries host id 9 and the program name, as passed to the agent above.
  EXPECT_NE(agent.Output().find("] failed to get config from the API: Get \"" + api +
                                "/v2/hosts/9/agents/qv-es-query/config\": net/http: TLS handshake timeout"),
            std::string::npos)
      << agent.Output();
}

TEST_F(AgentSetupTest, LogFileIsNamedAfterProgramAndHost) {
  const Outcome o = run({"--host-id=77", "--log-type=file", "--log-dir=" + tmp_, "--dump-file=" + capture_,
                         "--binding=127.0.0.1:9200", "--log-level=4"});
  EXPECT_EQ(o.status, 0) << o.out;
  std::ifstream log(tmp_ + "/qv-es-query_77.log");
  ASSERT_TRUE(log.good());
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("on host 77 starting"), std::string::npos) << text;
  EXPECT_NE(text.find("exiting main"), std::string::npos) << text;
  // With a file log and no failure, nothing about starting reaches the pipe.
  EXPECT_EQ(o.out.find("starting"), std::string::npos) << "lines went to stderr: " << o.out;
}

TEST_F(AgentSetupTest, UnprivilegedLiveCaptureIsRefusedWithStatusNine) {
  // Starting the agent under another uid takes root, so other users skip this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the agent as another user";
  const uid_t nobody = 65534;
  // With no --dump-file the agent would capture live, which this uid may not do.
  const Outcome live = run({"--host-id=1", "--log-type=stderr", "--binding=127.0.0.1:9200"}, nobody);
  EXPECT_EQ(live.status, 9) << live.out;
  EXPECT_NE(live.out.find("pid["), std::string::npos) << live.out;
  EXPECT_NE(live.out.find("] need to run as root / elevated admin"), std::string::npos) << live.out;

  // Naming a capture helper does not lift the refusal; the message names the helper as invalid.
  const Outcome helper =
      run({"--host-id=1", "--log-type=stderr", "--binding=127.0.0.1:9200", "--pcap-helper=/usr/bin/qv-dump"},
          nobody);
  EXPECT_EQ(helper.status, 9) << helper.out;
  EXPECT_NE(helper.out.find("pcap-helper \"/usr/bin/qv-dump\" invalid: "), std::string::npos) << helper.out;

  // A dump file needs no privilege at all.
  const Outcome dump = run({"--host-id=1", "--log-type=stderr", "--binding=127.0.0.1:9200",
                            "--dump-file=" + capture_, "--log-level=4"},
                           nobody);
  EXPECT_EQ(dump.status, 0) << dump.out;
}

// A capture of TLS connections: without keys the agent names the binding once and decodes nothing;
// with the clients' key log it decodes every exchange.
TEST_F(AgentSetupTest, TlsBindingIsNamedWithoutKeysAndDecodedWithThem) {
  const std::string capture = SourceDir() + "/testdata/tls_curl.pcap";
  const std::string binding = "127.0.0.1:44605";  // the server of that capture
  const std::vector<std::string> args = {"--host-id=1", "--log-type=stderr",    "--log-level=6",
                                         "--es-decode", "--binding=" + binding, "--dump-file=" + capture};
  const Outcome blind = run(args);
  EXPECT_EQ(blind.status, 0) << blind.out;
  const std::string line =
      binding + " speaks TLS: queries cannot be decoded without session keys (see --tls-keylog)";
  const std::size_t first = blind.out.find(line);
  EXPECT_NE(first, std::string::npos) << blind.out;
  // Searching again from one past the first hit proves the notice is logged only once, however
  // many connections the capture holds.
  EXPECT_EQ(blind.out.find(line, first + 1), std::string::npos) << "named once: " << blind.out;

  const std::string keys = tmp_ + "/keys.log";
  std::filesystem::copy_file(SourceDir() + "/testdata/tls_curl.keylog", keys);
  // Mode 0600. The agent refuses a key log that others can read, as the first test shows.
  std::filesystem::permissions(keys,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::vector<std::string> withKeys = args;
  withKeys.push_back("--tls-keylog=" + keys);
  const Outcome decoded = run(withKeys);
  EXPECT_EQ(decoded.status, 0) << decoded.out;
  // Once keys are given, the TLS notice is not logged at all.
  EXPECT_EQ(decoded.out.find("speaks TLS"), std::string::npos) << decoded.out;
  // Each connection's end is logged at DEBUG with what it carried.
  for (const char* version :
       {"TLS tls1.3 TLS_AES_128_GCM_SHA256: 4/", "TLS tls1.2 TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256: 4/"}) {
    EXPECT_NE(decoded.out.find(version), std::string::npos) << version << "\n" << decoded.out;
  }
  // The secrets never reach the log: no line holds a secret of the key log.
  std::ifstream in(keys);
  // Each key log line holds three whitespace-separated fields: a label, the client random and the
  // secret. The loop stops at the first line that does not yield all three.
  for (std::string label, random, secret; in >> label >> random >> secret;) {
    EXPECT_EQ(decoded.out.find(secret), std::string::npos) << label;
  }
}

}  // namespace
}  // namespace qv::e2e
