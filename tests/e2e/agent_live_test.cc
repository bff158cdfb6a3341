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

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kRequest[] = "GET /_cluster/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr char kResponse[] = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}";

int listenLoopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// One exchange on a new connection; returns the client's port (0 on failure).
std::uint16_t exchange(int listener, std::uint16_t port) {
  std::thread server([listener] {
    const int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    char buf[512];
    if (::read(conn, buf, sizeof buf) > 0) (void)!::write(conn, kResponse, sizeof kResponse - 1);
    ::shutdown(conn, SHUT_WR);
    while (::read(conn, buf, sizeof buf) > 0) {
    }
    ::close(conn);
  });
  std::uint16_t clientPort = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    char buf[512];
    if (::write(fd, kRequest, sizeof kRequest - 1) > 0 && ::read(fd, buf, sizeof buf) > 0) {
      clientPort = ntohs(local.sin_port);
    }
  }
  ::close(fd);
  server.join();
  return clientPort;
}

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
  ASSERT_TRUE(agent.WaitFor("creating qv-es-query sniffer agent for device 1 of 1: lo(IsLoopback " + binding + ")", 1s))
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
  EXPECT_NE(agent.Output().find("qv-es-query version 1.8.283 exiting on terminated [event:sent] \n"), std::string::npos)
      << agent.Output();
  ::close(listener);
}

}  // namespace
}  // namespace qv::e2e
