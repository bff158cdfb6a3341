// The built agent over capture files made by our writer: it follows the connections, ends by itself
// when the file is read, and takes the pipeline down in order.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "capture/frame_text.h"
#include "capture/pcap_writer.h"
#include "e2e/agent_process.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;

class AgentDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(AgentBinary())) << AgentBinary();
    char tmpl[] = "/tmp/qve2eXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(tmp_); }

  // Writes the frames described by `lines` (frame_text.h) to a capture file.
  std::string capture(const std::vector<std::string>& lines) {
    const std::string path = tmp_ + "/c.pcap";
    capture::PcapWriter writer(path, capture::kLinkTypeEthernet);
    for (const std::string& line : lines) {
      auto parsed = capture::ParseFrameLine(line);
      EXPECT_TRUE(parsed.ok()) << line << ": " << parsed.err.Message();
      if (parsed.ok() && parsed.value) {
        EXPECT_TRUE(capture::WriteFrameLine(writer, *parsed.value).IsNil());
      }
    }
    EXPECT_TRUE(writer.Close().IsNil());
    return path;
  }

  std::string tmp_;
};

// Positions of `texts` in `out`, each searched after the previous one; fails at the first missing.
void expectInOrder(const std::string& out, const std::vector<std::string>& texts) {
  std::size_t from = 0;
  for (const std::string& t : texts) {
    const std::size_t at = out.find(t, from);
    ASSERT_NE(at, std::string::npos) << "missing, or out of order: " << t << "\n" << out;
    from = at + t.size();
  }
}

TEST_F(AgentDumpTest, BundledCaptureIsFollowedAndTheRunEndsWithStatusZero) {
  const std::string file = SourceDir() + "/testdata/es_exchanges.pcap";
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  AgentProcess agent({"--host-id=5", "--log-type=stderr", "--log-level=6", "--dry-run", "--es-decode=false",
                      "--binding=127.0.0.1:9200", "--dump-file=" + file});
  ASSERT_TRUE(agent.Started());
  const std::optional<int> status = agent.Finish(60s);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  ASSERT_TRUE(WIFEXITED(*status)) << agent.Output();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << agent.Output();
  const std::string& out = agent.Output();

  expectInOrder(out, {"qv-es-query version 1.8.283 (sync/1) on host 5 starting, binding to 127.0.0.1:9200 "
                      "(IPv6 auto->disabled) maxConn=8000 maxDigestSlots=20000, sending to "
                      "[127.0.0.1:9] and http://127.0.0.1:9",
                      "creating qv-es-query sniffer agent for file: " + file,
                      "[QVtestDEV] TCP sniffer: exiting", "qv-es-query version 1.8.283 exiting main"});
  EXPECT_EQ(out.find("[FATAL]"), std::string::npos) << out;

  // Ten connections of thirty exchanges each.
  const std::regex request(R"(\{127\.0\.0\.1:(\d+)\} #### OnRequest)");
  const std::regex response(R"(\{127\.0\.0\.1:(\d+)\} #### OnResponse state 1 ofs=\{\d+ \d+\} reader=true)");
  std::set<std::string> clients;
  int requests = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), request); it != std::sregex_iterator(); ++it) {
    clients.insert((*it)[1]);
    ++requests;
  }
  const auto responses =
      std::distance(std::sregex_iterator(out.begin(), out.end(), response), std::sregex_iterator());
  EXPECT_EQ(clients.size(), 10u);
  EXPECT_EQ(requests, 300);
  EXPECT_EQ(responses, 300);
}

TEST_F(AgentDumpTest, SourceLevelShowsTheHandlerCallsInStreamOrder) {
  const std::string file = capture({
      "1700000000.000100 eth 10.1.2.3:50123 10.0.0.9:9200 S 100 0",
      "1700000000.000200 eth 10.0.0.9:9200 10.1.2.3:50123 SA 900 101",
      "1700000000.000300 eth 10.1.2.3:50123 10.0.0.9:9200 A 101 901",
      R"(1700000000.001000 eth 10.1.2.3:50123 10.0.0.9:9200 PA 101 901 "GET /a HTTP/1.1\r\n\r\n")",
      R"(1700000000.002000 eth 10.0.0.9:9200 10.1.2.3:50123 PA 901 120 "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n")",
      R"(1700000000.003000 eth 10.1.2.3:50123 10.0.0.9:9200 PA 120 939 "GET /b HTTP/1.1\r\n\r\n")",
      R"(1700000000.004000 eth 10.0.0.9:9200 10.1.2.3:50123 PA 939 139 "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n")",
      "1700000000.005000 eth 10.1.2.3:50123 10.0.0.9:9200 FA 139 977",
      "1700000000.005100 eth 10.0.0.9:9200 10.1.2.3:50123 FA 977 140",
  });
  AgentProcess agent({"--host-id=5", "--log-type=stderr", "--log-level=7", "--dry-run", "--es-decode=false",
                      "--binding=10.0.0.9:9200", "--dump-file=" + file});
  ASSERT_TRUE(agent.Started());
  const std::optional<int> status = agent.Finish(60s);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << agent.Output();
  const std::string& out = agent.Output();
  // At level 7 every line names its source file.
  expectInOrder(out, {"es_connection_state.cc:", "{10.1.2.3:50123} #### OnRequest state 0", "INIT->RESET",
                      "{10.1.2.3:50123} #### OnResponse state 1", "{10.1.2.3:50123} #### OnRequest state 1",
                      "{10.1.2.3:50123} #### OnResponse state 1", "exiting main"});
  EXPECT_EQ(out.find("#### OnRequest", out.rfind("#### OnResponse")), std::string::npos)
      << "a request call after the last response: " << out;
}

TEST_F(AgentDumpTest, UnreadableCaptureIsFatal) {
  AgentProcess agent({"--host-id=5", "--log-type=stderr", "--binding=10.0.0.9:9200",
                      "--dump-file=" + tmp_ + "/missing.pcap"});
  ASSERT_TRUE(agent.Started());
  const std::optional<int> status = agent.Finish(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << agent.Output();
  EXPECT_NE(agent.Output().find("] error creating sniffer: OpenOffline(" + tmp_ + "/missing.pcap"),
            std::string::npos)
      << agent.Output();
}

// An aggregator that has stopped taking connections: its listen queue (of one) is full once the
// sender's start-up probe has connected, so the sender's own connection waits for ever. The exit guard
// ends the run once the ticker has stopped, with status 0 and its line naming the stuck sender.
TEST_F(AgentDumpTest, AStuckAggregatorSenderCannotHoldTheShutdown) {
  const std::string path = tmp_ + "/aggregator.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);  // never accepted

  AgentProcess agent({"--host-id=5", "--log-type=stderr", "--log-level=6", "--binding=127.0.0.1:9200",
                      "--dump-file=" + SourceDir() + "/testdata/es_exchanges.pcap", "--aggr-uri=" + path,
                      "--run-dir=" + tmp_ + "/run"});
  ASSERT_TRUE(agent.Started());
  // The capture is read at once; then a one-second pause, the queues drain, the ticker stops and the
  // guard waits its four seconds. Without the guard this would not end at all.
  const std::optional<int> status = agent.Finish(30s);
  ::close(listener);
  ASSERT_TRUE(status.has_value()) << "shutdown hung\n" << agent.Output();
  ASSERT_TRUE(WIFEXITED(*status)) << *status << "\n" << agent.Output();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << agent.Output();
  const std::string& out = agent.Output();
  // The sender starts beside the sniffer, so which of the two logs first is open.
  const std::string guard = "qv-es-query version 1.8.283 exiting main. SendToAggregator didn't exit.\n";
  expectInOrder(out, {"Using aggregator URI " + path, guard});
  expectInOrder(out, {"[QVtestDEV] TCP sniffer: exiting", guard});
  EXPECT_EQ(out.find("exiting main\n"), std::string::npos) << "the sender cannot have ended\n" << out;
  EXPECT_EQ(out.find("[FATAL]"), std::string::npos) << out;
}

}  // namespace
}  // namespace qv::e2e
