// The built agent over capture files made by our writer: it follows the connections, ends by itself
// when the file is read, and takes the pipeline down in order.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/frame_text.h"
#include "capture/pcap_writer.h"
#include "e2e/agent_process.h"
#include "e2e/families_capture.h"
#include "support/unix_listener.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;

// Each test gets its own directory under /tmp, which TearDown removes, and fails at once when the
// agent binary has not been built.
class AgentDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(AgentBinary())) << AgentBinary();
    // mkdtemp replaces the trailing X's in place, so tmpl holds the created path afterwards.
    char tmpl[] = "/tmp/qve2eXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(tmp_); }

  // Writes the frames described by `lines` (frame_text.h) to a capture file.
  std::string capture(const std::vector<std::string>& lines) {
    // Every call writes the same c.pcap, so a second call within one test would replace the first
    // file.
    const std::string path = tmp_ + "/c.pcap";
    capture::PcapWriter writer(path, capture::kLinkTypeEthernet);
    for (const std::string& line : lines) {
      auto parsed = capture::ParseFrameLine(line);
      EXPECT_TRUE(parsed.ok()) << line << ": " << parsed.err.Message();
      // A line that fails to parse is reported and skipped, and a line that parses to no frame
      // writes nothing, so the file holds only the frames that parsed.
      if (parsed.ok() && parsed.value) {
        EXPECT_TRUE(capture::WriteFrameLine(writer, *parsed.value).IsNil());
      }
    }
    // The writer is closed before the path is returned, so the agent reads a complete file.
    EXPECT_TRUE(writer.Close().IsNil());
    return path;
  }

  std::string tmp_;
};

// Positions of `texts` in `out`, each searched after the previous one; fails at the first missing.
void expectInOrder(const std::string& out, const std::vector<std::string>& texts) {
  // Each search starts just past the previous match, so a text found only before an earlier one
  // counts as out of order. ASSERT returns only from this helper, so the calling test carries on
  // after a failure.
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
  // The run has to end by itself once the file is read, within the sixty seconds given to Finish,
  // and exit with status 0.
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
  // The sequence numbers follow the payloads. The 19-byte "GET /a" request moves the client from
  // 101 to 120, and the 38-byte response moves the server from 901 to 939. The second pair then
  // runs from 120 to 139 and from 939 to 977. The server's FIN acknowledges 140, one past the
  // client's FIN at 139.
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
  // This searches from the last response onward, so any OnRequest logged after the final response
  // fails the test.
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
  // Opening the missing file gives exit status 1 and an error that names OpenOffline with the
  // path.
  EXPECT_NE(agent.Output().find("] error creating sniffer: OpenOffline(" + tmp_ + "/missing.pcap"),
            std::string::npos)
      << agent.Output();
}

// An aggregator that has stopped taking connections (its listen queue of one is full once the sender's
// start-up probe has connected) or that accepts and never reads: connecting and sending wait at most a
// second each, a stall counts as a write error, and the run ends in order with status 0, its queues
// drained, without the exit guard.
TEST_F(AgentDumpTest, AStuckAggregatorCannotHoldTheShutdown) {
  const std::string capture = tmp_ + "/families.pcap";
  ASSERT_TRUE(WriteFamiliesCapture(capture, 300));
  for (const bool accepts : {false, true}) {
    SCOPED_TRACE(accepts ? "accepts, never reads" : "never accepts");
    const std::string path = tmp_ + "/aggregator.sock";
    std::filesystem::remove(path);
    // The listener is held in an optional so it can be destroyed at a chosen point after the agent
    // exits. Its path is removed first so the socket can be bound again on the second pass.
    std::optional<qv::testing::UnixListener> aggregator(std::in_place, path, 0);
    const int listener = aggregator->Fd();
    ASSERT_GE(listener, 0);
    // Accepts every connection and keeps it open, unread, until the run is over.
    std::vector<int> held;
    std::thread acceptor;
    if (accepts) {
      // The acceptor loops until accept4 fails, which happens once the listener is shut down after
      // the run; held is only read after the join.
      acceptor = std::thread([&] {
        for (int conn; (conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
          held.push_back(conn);
      });
    }

    // This run has no --dry-run, and --aggr-uri points the sender at the stuck socket.
    AgentProcess agent({"--host-id=5", "--log-type=stderr", "--log-level=6", "--binding=127.0.0.1:9200",
                        "--es-decode", "--dump-file=" + capture, "--aggr-uri=" + path,
                        "--run-dir=" + tmp_ + "/run"});
    ASSERT_TRUE(agent.Started());
    const std::optional<int> status = agent.Finish(30s);
    ::shutdown(listener, SHUT_RDWR);
    if (acceptor.joinable()) acceptor.join();
    aggregator.reset();
    for (int conn : held) ::close(conn);
    // A missing status means the run did not end within the thirty seconds given to Finish.
    ASSERT_TRUE(status.has_value()) << "shutdown hung\n" << agent.Output();
    ASSERT_TRUE(WIFEXITED(*status)) << *status << "\n" << agent.Output();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << agent.Output();
    const std::string& out = agent.Output();
    expectInOrder(out, {"Using aggregator URI " + path, "qv-es-query version 1.8.283 exiting main\n"});
    // The absence of "didn't exit" shows that the exit guard never fired.
    EXPECT_EQ(out.find("didn't exit"), std::string::npos) << out;
    EXPECT_EQ(out.find("[FATAL]"), std::string::npos) << out;
    if (!accepts) {
      // Only the never-accepting pass must log a nonzero cntWriteErrors in the exiting line for
      // the aggregator stream; [1-9] rules out a leading zero.
      const std::regex errors("sendGobsToAggregatorStream\\(" + path +
                              "\\) \\(exiting\\): .*cntWriteErrors=[1-9]");
      EXPECT_TRUE(std::regex_search(out, errors)) << "the stalls are counted\n" << out;
    }
  }
}

}  // namespace
}  // namespace qv::e2e
