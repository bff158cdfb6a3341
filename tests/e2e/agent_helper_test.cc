// The built agent run as an ordinary user, capturing through the companion: a throwaway user with no
// privilege runs the agent with pcap-helper pointing at a copy of qv-dump that holds the capture
// capabilities. A real server and client exchange requests on a loopback port. Needs root (to make
// the user and give the capabilities).
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/agent_process.h"
#include "e2e/loopback_exchange.h"
#include "tcp/companion_user.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using tcp::testing::CompanionUser;

// The first child of `parent` whose command name is `name`; 0 when there is none.
pid_t childNamed(pid_t parent, const std::string& name) {
  DIR* proc = ::opendir("/proc");
  pid_t found = 0;
  while (dirent* e = proc != nullptr ? ::readdir(proc) : nullptr) {
    const std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "PID (COMM) STATE PPID ..."; the name ends at the last parenthesis.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) {
      found = static_cast<pid_t>(std::stol(pid));
      break;
    }
  }
  if (proc != nullptr) ::closedir(proc);
  return found;
}

class AgentHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making a user and giving capabilities need root";
    ASSERT_TRUE(std::filesystem::exists(AgentBinary())) << AgentBinary();
    ASSERT_TRUE(user_.Ready()) << user_.Problem();
    listener_ = listenLoopback(port_);
    ASSERT_GE(listener_, 0);
  }
  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
  }

  std::vector<std::string> args() const {
    return {"--host-id=5",
            "--log-type=stderr",
            "--log-level=6",
            "--dry-run",
            "--es-decode=false",
            "--api-token=e2e-token",
            "--binding=127.0.0.1:" + std::to_string(port_),
            "--pcap-helper=" + user_.Companion()};
  }

  // Starts the agent as the user and waits until its companion captures; the companion's process id.
  pid_t startCapturing(AgentProcess& agent) {
    EXPECT_TRUE(agent.Started());
    EXPECT_TRUE(
        agent.WaitFor("creating qv-es-query sniffer agent with pcap helper: " + user_.Companion(), 30s))
        << agent.Output();
    EXPECT_TRUE(agent.WaitFor("qv-dump: listening on any, link-type LINUX_SLL (113)", 30s)) << agent.Output();
    // The agent itself holds no capability at all.
    EXPECT_EQ(tcp::testing::ProcStatusField(agent.Pid(), "Uid:"), std::to_string(user_.Uid()));
    EXPECT_EQ(tcp::testing::ProcStatusField(agent.Pid(), "CapEff:"), "0000000000000000");
    const pid_t companion = childNamed(agent.Pid(), "qv-dump");
    EXPECT_GT(companion, 0) << "no companion among the agent's children";
    return companion;
  }

  CompanionUser user_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(AgentHelperTest, FollowsConnectionsAndStopsWhenTheCompanionDies) {
  AgentProcess agent(args(), user_.Uid());
  const pid_t companion = startCapturing(agent);
  ASSERT_GT(companion, 0);

  for (int i = 0; i < 3; ++i) {
    const std::uint16_t client = exchange(listener_, port_);
    ASSERT_NE(client, 0);
    const std::string origin = "{127.0.0.1:" + std::to_string(client) + "}";
    const auto req = agent.WaitFor(origin + " #### OnRequest", 30s);
    ASSERT_TRUE(req) << agent.Output();
    EXPECT_TRUE(agent.WaitFor(origin + " #### OnResponse", 30s, *req)) << agent.Output();
  }

  ASSERT_EQ(::kill(companion, SIGKILL), 0);
  const std::optional<int> status = agent.Finish(30s);
  ASSERT_TRUE(status.has_value()) << "the agent did not stop\n" << agent.Output();
  EXPECT_NE(agent.Output().find("qv-dump finished with exit code: signal: killed"), std::string::npos)
      << agent.Output();
  // The agent interrupts itself: it ends on that signal, or with status 0 once it handles it.
  const bool stopped = (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) ||
                       (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT);
  EXPECT_TRUE(stopped) << *status << "\n" << agent.Output();
}

// A service manager stops the agent with SIGTERM while the capture thread waits on a quiet companion's
// pipe: the exit must not wait for that read.
TEST_F(AgentHelperTest, SigtermEndsTheAgentWhileTheCompanionIsQuiet) {
  AgentProcess agent(args(), user_.Uid());
  ASSERT_GT(startCapturing(agent), 0);
  ASSERT_TRUE(agent.WaitFor("qv-dump: listening on any", 30s)) << agent.Output();
  ASSERT_EQ(::kill(agent.Pid(), SIGTERM), 0);
  const std::optional<int> status = agent.Finish(30s);
  ASSERT_TRUE(status.has_value()) << "the agent did not end after SIGTERM\n" << agent.Output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << agent.Output();
}

TEST_F(AgentHelperTest, TheCompanionEndsWithTheAgent) {
  AgentProcess agent(args(), user_.Uid());
  const pid_t companion = startCapturing(agent);
  ASSERT_GT(companion, 0);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, companion, 0));
  ASSERT_GE(pidfd, 0);
  ASSERT_EQ(::kill(agent.Pid(), SIGKILL), 0);
  ASSERT_TRUE(agent.Finish(30s).has_value()) << agent.Output();
  // The descriptor of a process becomes readable when the process ends.
  pollfd p{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 20000), 1) << "the companion outlived the agent";
  ::close(pidfd);
}

TEST_F(AgentHelperTest, ACompanionOthersMayChangeIsRefused) {
  const std::string& path = user_.Companion();
  struct Case {
    mode_t mode;
    const char* text;
  };
  for (const Case& c : {Case{0570, "r-xrwx---"}, Case{0502, "r-x----w-"}, Case{0555, "r-xr-xr-x"}}) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    AgentProcess agent(args(), user_.Uid());
    ASSERT_TRUE(agent.Started());
    const std::optional<int> status = agent.Finish(20s);
    ASSERT_TRUE(status.has_value()) << agent.Output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 9) << *status << "\n" << agent.Output();
    EXPECT_NE(agent.Output().find("[FATAL] pid["), std::string::npos) << agent.Output();
    EXPECT_NE(agent.Output().find("] pcap-helper \"" + path + "\" invalid: File permissions for \"" + path +
                                  "\" are \"" + c.text + "\" and that's more permissive than \"rwxr-xr--\""),
              std::string::npos)
        << agent.Output();
  }
}

// What someone other than root could swap between the check and the start, or what would run with more
// than the companion's capability, is refused before it is ever started.
TEST_F(AgentHelperTest, ACompanionOthersControlIsRefused) {
  const std::string& companion = user_.Companion();
  const std::string inTmp = "/tmp/qv-dump-link-" + std::to_string(::getpid());
  ASSERT_EQ(::symlink(companion.c_str(), inTmp.c_str()), 0);
  const std::string others = user_.Dir() + "/others";
  std::filesystem::copy_file(companion, others);
  ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
  struct Case {
    std::string path;
    std::string reason;
    mode_t mode = 0500;  // of the user's companion
  };
  const Case cases[] = {
      {inTmp,
       "folder \"/tmp\" is owned by uid 0 with permissions \"rwxrwxrwx\": every folder above the "
       "companion must be root's and writable by nobody else"},
      {"qv-dump", "the path \"qv-dump\" is not absolute (give the companion's full path)"},
      {others, "\"" + others +
                   "\" is owned by uid 65534: the companion must belong to root or to the agent's "
                   "user (uid " +
                   std::to_string(user_.Uid()) + ")"},
      {user_.Dir(), "\"" + user_.Dir() + "\" is not a regular file"},
      {companion,
       "\"" + companion +
           "\" is set-user-ID or set-group-ID: the companion gets its privilege from its file "
           "capability alone",
       04500},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(companion.c_str(), c.mode), 0);
    std::vector<std::string> a = args();
    a.back() = "--pcap-helper=" + c.path;
    AgentProcess agent(a, user_.Uid());
    ASSERT_TRUE(agent.Started());
    const std::optional<int> status = agent.Finish(20s);
    ASSERT_TRUE(status.has_value()) << agent.Output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 9) << *status << "\n" << agent.Output();
    EXPECT_NE(agent.Output().find("] pcap-helper \"" + c.path + "\" invalid: " + c.reason), std::string::npos)
        << agent.Output();
  }
  ::unlink(inTmp.c_str());
}

}  // namespace
}  // namespace qv::e2e
