// The built agent capturing live on the loopback device: a real server and client exchange requests
// on a loopback port, and the agent follows each connection until the test stops it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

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

  AgentProcess agent({"--host-id=5", "--log-type=stderr", "--log-level=6", "--dry-run", "--capture-device=lo",
                      "--binding=" + binding});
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

}  // namespace
}  // namespace qv::e2e
