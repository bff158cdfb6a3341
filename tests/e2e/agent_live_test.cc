// The built agent capturing live: on the loopback device, and on "any" in network name spaces of the
// test's own, where the server's addresses sit on three interfaces. A real server and client exchange
// requests, and the agent follows each connection until the test stops it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_process.h"
#include "e2e/loopback_exchange.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;

TEST(AgentLiveTest, FollowsLoopbackConnectionsUntilStopped) {
  if (::geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  ASSERT_TRUE(std::filesystem::exists(AgentBinary())) << AgentBinary();
  std::uint16_t port = 0;
  const int listener = listenLoopback(port);
  ASSERT_GE(listener, 0);
  const std::string binding = "127.0.0.1:" + std::to_string(port);

  AgentProcess agent({"--host-id=5", "--log-type=stderr", "--log-level=6", "--dry-run", "--es-decode=false",
                      "--capture-device=lo", "--binding=" + binding});
  ASSERT_TRUE(agent.Started());
  // The filter is installed on an active handle: from here on the kernel keeps what it matches.
  ASSERT_TRUE(agent.WaitFor("Applying filter", 30s)) << agent.Output();
  ASSERT_TRUE(agent.WaitFor(
      "creating qv-es-query sniffer agent for device 1 of 1: lo(IsLoopback " + binding + ")", 1s))
      << agent.Output();

  for (int i = 0; i < 2; ++i) {
    const std::uint16_t client = exchange(listener, port);
    ASSERT_NE(client, 0);
    const std::string origin = "{127.0.0.1:" + std::to_string(client) + "}";
    const auto req = agent.WaitFor(origin + " #### OnRequest", 30s);
    ASSERT_TRUE(req) << agent.Output();
    EXPECT_TRUE(agent.WaitFor(origin + " #### OnResponse", 30s, *req)) << agent.Output();
  }

  ASSERT_EQ(::kill(agent.Pid(), SIGTERM), 0);
  const std::optional<int> status = agent.Finish(30s);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  // The signal task reports the shutdown (a dry run sends nothing) and ends the process with status 0.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << agent.Output();
  EXPECT_NE(agent.Output().find("qv-es-query version 1.8.283 exiting on terminated [event:sent] \n"),
            std::string::npos)
      << agent.Output();
  ::close(listener);
}

// Puts the calling thread into the network name space named `name` (ip netns) until destroyed. Sockets
// and child processes made meanwhile belong to that name space.
class InNetns {
 public:
  explicit InNetns(const std::string& name) {
    const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (target >= 0 && own_ >= 0) entered_ = ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  ~InNetns() {
    if (entered_) ::setns(own_, CLONE_NEWNET);
    if (own_ >= 0) ::close(own_);
  }
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;
  bool Entered() const { return entered_; }

 private:
  int own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  bool entered_ = false;
};

// A server name space and a client name space joined by three veth pairs: interface n (1 to 3) has
// 10.201.n.1 on the server side and 10.201.n.2 on the client side.
class ThreeLinks {
 public:
  ThreeLinks()
      : server_("qv-rs" + std::to_string(::getpid()) + "s"),
        client_("qv-rs" + std::to_string(::getpid()) + "c") {
    std::vector<std::string> cmds = {"ip netns add " + server_, "ip netns add " + client_,
                                     "ip -n " + server_ + " link set lo up",
                                     "ip -n " + client_ + " link set lo up"};
    for (int n = 1; n <= 3; ++n) {
      const std::string srv = "srv" + std::to_string(n);
      const std::string cli = "cli" + std::to_string(n);
      const std::string net = "10.201." + std::to_string(n);
      cmds.push_back("ip link add " + srv + " netns " + server_ + " type veth peer name " + cli + " netns " +
                     client_);
      cmds.push_back("ip -n " + server_ + " addr add " + net + ".1/24 dev " + srv);
      cmds.push_back("ip -n " + client_ + " addr add " + net + ".2/24 dev " + cli);
      cmds.push_back("ip -n " + server_ + " link set " + srv + " up");
      cmds.push_back("ip -n " + client_ + " link set " + cli + " up");
    }
    for (const std::string& c : cmds) {
      if (std::system((c + " 2>&1").c_str()) != 0) {
        problem_ = "failed: " + c;
        return;
      }
    }
  }
  ~ThreeLinks() {
    // Deleting a name space removes its veth ends, and so the pairs.
    (void)std::system(
        ("ip netns del " + server_ + " 2>/dev/null; ip netns del " + client_ + " 2>/dev/null").c_str());
  }
  ThreeLinks(const ThreeLinks&) = delete;
  ThreeLinks& operator=(const ThreeLinks&) = delete;

  const std::string& Problem() const { return problem_; }
  const std::string& Server() const { return server_; }
  const std::string& Client() const { return client_; }
  // The address of interface n on the server side, in host order.
  static std::uint32_t ServerAddress(int n) {
    return (10u << 24) | (201u << 16) | (static_cast<unsigned>(n) << 8) | 1u;
  }

 private:
  std::string server_;
  std::string client_;
  std::string problem_;
};

// The server listens on three interfaces and the binding names all three addresses: the one device
// "any" carries them all in its filter, and a client reaching the server over each link is followed.
TEST(AgentLiveTest, BindingsOnThreeInterfacesAreAllWatchedOnTheAnyDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "name spaces and live capture need root";
  ASSERT_TRUE(std::filesystem::exists(AgentBinary())) << AgentBinary();
  ThreeLinks links;
  ASSERT_EQ(links.Problem(), "");

  std::uint16_t port = 0;
  int listener = -1;
  std::optional<AgentProcess> agent;
  {
    InNetns server(links.Server());
    ASSERT_TRUE(server.Entered());
    listener = listenLoopback(port, INADDR_ANY);
    ASSERT_GE(listener, 0);
    const std::string p = std::to_string(port);
    agent.emplace(std::vector<std::string>{
        "--host-id=5", "--log-type=stderr", "--log-level=6", "--dry-run", "--es-decode=false",
        "--binding=10.201.1.1:" + p + ",10.201.2.1:" + p + ",10.201.3.1:" + p});
  }
  ASSERT_TRUE(agent->Started());
  const std::string p = std::to_string(port);
  ASSERT_TRUE(agent->WaitFor("Applying filter", 30s)) << agent->Output();
  const std::string& out = agent->Output();
  EXPECT_NE(out.find("creating qv-es-query sniffer agent for device 1 of 1: any(10.201.1.1:" + p +
                     " | 10.201.2.1:" + p + " | 10.201.3.1:" + p + ")"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[any] Applying filter ["), std::string::npos) << out;
  EXPECT_NE(out.find("(dst port " + p +
                     " and (dst host 10.201.1.1 or dst host 10.201.2.1 or dst host 10.201.3.1))"),
            std::string::npos)
      << out;

  for (int n = 1; n <= 3; ++n) {
    std::uint16_t client = 0;
    {
      InNetns side(links.Client());
      ASSERT_TRUE(side.Entered());
      client = exchange(listener, port, ThreeLinks::ServerAddress(n));
    }
    ASSERT_NE(client, 0) << "link " << n;
    const std::string origin = "{10.201." + std::to_string(n) + ".2:" + std::to_string(client) + "}";
    const auto req = agent->WaitFor(origin + " #### OnRequest", 30s);
    ASSERT_TRUE(req) << agent->Output();
    EXPECT_TRUE(agent->WaitFor(origin + " #### OnResponse", 30s, *req)) << agent->Output();
  }
  EXPECT_EQ(out.find("device 2 of"), std::string::npos) << out;

  ASSERT_EQ(::kill(agent->Pid(), SIGTERM), 0);
  const std::optional<int> status = agent->Finish(30s);
  ASSERT_TRUE(status.has_value()) << agent->Output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << agent->Output();
  ::close(listener);
}

}  // namespace
}  // namespace qv::e2e
