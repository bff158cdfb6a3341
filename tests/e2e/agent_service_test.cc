// The built agent talking to a real API server over HTTPS (the test peer on loopback, trusted through
// SSL_CERT_FILE as the operating system's roots): the fetched configuration, the configuration report,
// the check-in, the start-up event and, on a termination signal, the shutdown event. The aggregator
// and the metrics agent are sockets of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/peers.h"
#include "e2e/agent_process.h"
#include "e2e/aggregator_receiver.h"
#include "e2e/families_capture.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr char kToken[] = "tok-e2e-7f3a9c";

class AgentServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(AgentBinary())) << AgentBinary();
    server_.Routes({{"/v2/hosts/7/agents/qv-es-query/config", {{"body", {{"max-query-slots", "5000"}}}}}});
  }
  std::vector<std::string> args(std::vector<std::string> more) const {
    std::vector<std::string> a = {"--host-id=7",
                                  "--log-type=stderr",
                                  "--fetch-config=true",
                                  std::string("--api-token=") + kToken,
                                  "--api-uri=" + server_.url(),
                                  "--run-dir=" + dir_.path() + "/run"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // The requests the server saw, as "METHOD path".
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const Json& r : server_.Requests())
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }
  // The JSON body of the first request of `method` whose path starts with `path`, or null.
  Json body(const std::string& method, const std::string& path) const {
    for (const Json& r : server_.Requests()) {
      if (r["method"] == method && r["path"].get<std::string>().rfind(path, 0) == 0) return bodyOf(r);
    }
    return nullptr;
  }
  static Json bodyOf(const Json& r) {
    return r.contains("body") ? Json::parse(r["body"].get<std::string>()) : Json();
  }

  // The environment of each run: the test CA as the system's trust roots.
  std::vector<std::string> env() const { return {"SSL_CERT_FILE=" + api::testing::Certs::Get().ca}; }

  api::testing::ApiServer server_{true};
  api::testing::TempDir dir_;
};

TEST_F(AgentServiceTest, ADumpRunReportsToTheServiceAndKeepsTheTokenToItself) {
  AgentProcess agent(
      args({"--dump-file=" + SourceDir() + "/testdata/es_exchanges.pcap", "--binding=127.0.0.1:9200"}),
      std::nullopt, env());
  const std::optional<int> status = agent.Finish(30s);
  ASSERT_TRUE(status && WIFEXITED(*status)) << agent.Output();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << agent.Output();
  EXPECT_NE(agent.Output().find("maxDigestSlots=5000,"), std::string::npos)
      << "the service filled max-query-slots";

  const Json report = body("PUT", "/v2/hosts/7/agents/qv-es-query/config/current");
  ASSERT_FALSE(report.is_null()) << ::testing::PrintToString(calls());
  EXPECT_EQ(report["Elems"]["api-token"],
            (Json{{"value", "<sensitive>"}, {"source", "cmdline"}, {"sensitive", true}}));
  EXPECT_EQ(report["Elems"]["max-query-slots"]["source"], "api");

  const Json checkin = body("POST", "/v2/hosts/7/agents/qv-es-query/checkin");
  ASSERT_FALSE(checkin.is_null()) << ::testing::PrintToString(calls());
  EXPECT_EQ(checkin["version"], "1.8.283");
  const Json startup = body("POST", "/v2/events");
  ASSERT_FALSE(startup.is_null()) << ::testing::PrintToString(calls());
  EXPECT_EQ(startup["type"], "Agent Startup");
  EXPECT_EQ(startup["message"], "qv-es-query starting version 1.8.283");

  // The token travels only in the Authorization header, and the log never shows it.
  for (const Json& r : server_.Requests()) {
    EXPECT_EQ(r["headers"]["Authorization"], std::string("Bearer ") + kToken) << r["path"];
    Json body = r;
    body["headers"].erase("Authorization");
    EXPECT_EQ(body.dump().find(kToken), std::string::npos) << body.dump();
  }
  EXPECT_EQ(agent.Output().find(kToken), std::string::npos) << agent.Output();
}

// The service tunes the agent but never names a program, a file or a folder for it: those keys of its
// answer change nothing and one warning names them, while a tuning option still takes its value.
TEST_F(AgentServiceTest, TheServiceTunesButNamesNoProgramFileOrFolder) {
  const std::string planted = dir_.path() + "/planted";
  server_.Routes({{"/v2/hosts/7/agents/qv-es-query/config",
                   {{"body",
                     {{"max-query-slots", "5000"},
                      {"pcap-helper", "/bin/sh"},
                      {"query-log", planted + ".csv"},
                      {"lock-dir", planted}}}}}});
  AgentProcess agent(
      args({"--dump-file=" + SourceDir() + "/testdata/es_exchanges.pcap", "--binding=127.0.0.1:9200"}),
      std::nullopt, env());
  const std::optional<int> status = agent.Finish(30s);
  ASSERT_TRUE(status && WIFEXITED(*status)) << agent.Output();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << agent.Output();
  EXPECT_NE(agent.Output().find("maxDigestSlots=5000,"), std::string::npos) << agent.Output();
  EXPECT_NE(agent.Output().find("[WARN] pid["), std::string::npos) << agent.Output();
  EXPECT_NE(agent.Output().find("] configuration from the API: ignored lock-dir,pcap-helper,query-log "),
            std::string::npos)
      << agent.Output();

  const Json report = body("PUT", "/v2/hosts/7/agents/qv-es-query/config/current");
  ASSERT_FALSE(report.is_null()) << ::testing::PrintToString(calls());
  EXPECT_EQ(report["Elems"]["max-query-slots"]["source"], "api");
  for (const char* name : {"pcap-helper", "query-log"}) {
    EXPECT_EQ(report["Elems"][name], (Json{{"value", ""}})) << name;
  }
  EXPECT_EQ(report["Elems"]["lock-dir"]["source"], "cmdline");
  EXPECT_FALSE(std::filesystem::exists(planted + ".csv"));
  EXPECT_FALSE(std::filesystem::exists(planted));
}

// Credentials in the API address stay out of the log and out of the configuration report, which
// carries the address masked and marked sensitive.
TEST_F(AgentServiceTest, CredentialsInTheApiAddressAreMasked) {
  const std::string url = server_.url();
  const std::string withCredentials =
      "https://qv-user:pw-7f3a9c@" + url.substr(std::string("https://").size());
  std::vector<std::string> a = args({"--dump-file=" + SourceDir() + "/testdata/es_exchanges.pcap",
                                     "--binding=127.0.0.1:9200", "--api-uri=" + withCredentials});
  a.erase(std::find(a.begin(), a.end(), "--api-uri=" + url));
  AgentProcess agent(a, std::nullopt, env());
  const std::optional<int> status = agent.Finish(30s);
  ASSERT_TRUE(status && WIFEXITED(*status)) << agent.Output();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << agent.Output();
  const std::string masked = "https://xxxxx:xxxxx@" + url.substr(std::string("https://").size());
  EXPECT_NE(agent.Output().find(" and " + masked + "\n"), std::string::npos) << agent.Output();
  EXPECT_EQ(agent.Output().find("pw-7f3a9c"), std::string::npos) << agent.Output();
  EXPECT_EQ(agent.Output().find("qv-user"), std::string::npos) << agent.Output();

  const Json report = body("PUT", "/v2/hosts/7/agents/qv-es-query/config/current");
  ASSERT_FALSE(report.is_null()) << ::testing::PrintToString(calls());
  EXPECT_EQ(report["Elems"]["api-uri"],
            (Json{{"value", masked}, {"source", "cmdline"}, {"sensitive", true}}));
}

TEST_F(AgentServiceTest, ATerminationSignalSendsTheShutdownEventAndEndsWithStatusZero) {
  if (::geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  AgentProcess agent(args({"--capture-device=lo", "--binding=127.0.0.1:9"}), std::nullopt, env());
  ASSERT_TRUE(agent.WaitFor("creating qv-es-query sniffer agent for device 1 of 1", 30s)) << agent.Output();
  ASSERT_EQ(::kill(agent.Pid(), SIGTERM), 0);
  const std::optional<int> status = agent.Finish(30s);
  ASSERT_TRUE(status && WIFEXITED(*status)) << agent.Output();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << agent.Output();
  EXPECT_NE(agent.Output().find("qv-es-query version 1.8.283 exiting on terminated [event:sent] \n"),
            std::string::npos)
      << agent.Output();
  bool shutdown = false;
  for (const Json& r : server_.Requests()) {
    if (r["path"] == "/v2/events" && bodyOf(r)["type"] == "Agent Shutdown") {
      shutdown = true;
      EXPECT_EQ(bodyOf(r)["message"], "qv-es-query 1.8.283 stopped: signal received (terminated)");
    }
  }
  EXPECT_TRUE(shutdown) << ::testing::PrintToString(calls());
}

// At the end of a dump run every queue drains in order before the process exits: the points of the
// last second reach the aggregator, so every exchange of the capture is counted, and its digests reach
// the API.
TEST_F(AgentServiceTest, EveryExchangeOfADumpRunReachesTheAggregatorBeforeTheEnd) {
  AggregatorReceiver aggregator;
  ASSERT_NE(aggregator.Port(), 0);
  AgentProcess agent(args({"--dump-file=" + SourceDir() + "/testdata/es_exchanges.pcap",
                           "--binding=127.0.0.1:9200", "--es-decode", "--aggr-uri=" + aggregator.Address()}),
                     std::nullopt, env());
  const std::optional<int> status = agent.Finish(30s);
  ASSERT_TRUE(status && WIFEXITED(*status)) << agent.Output();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << agent.Output();
  EXPECT_EQ(agent.Output().find("didn't exit"), std::string::npos) << "the exit guard cut the shutdown short";

  double exchanges = 0;
  bool histogram = false;
  std::vector<AggregatorPoint> points;
  aggregator.Drain(points);
  for (const AggregatorPoint& p : points) {
    if (p.name == "host.totals.queries.tput") exchanges += p.value;
    if (p.name.rfind("host.totals.queries.latency.band_", 0) == 0) histogram = true;
  }
  EXPECT_EQ(exchanges, 300) << "the bundled capture holds 300 exchanges\n" << agent.Output();
  EXPECT_TRUE(histogram);
  const Json digests = body("PUT", "/v2/queries");
  ASSERT_TRUE(digests.is_array()) << ::testing::PrintToString(calls());
  EXPECT_FALSE(digests.empty());
}

// A stop loses nothing, whether the capture ends or a service manager sends SIGTERM while it is read:
// every family's digest reaches the service and is counted as sent, and the points of the last second
// reach the aggregator.
TEST_F(AgentServiceTest, AStopDeliversEveryDigestAndTheLastSecond) {
  constexpr int kFamilies = 300;
  const std::string capture = dir_.path() + "/families.pcap";
  ASSERT_TRUE(WriteFamiliesCapture(capture, kFamilies));
  for (const bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "end of the capture");
    const std::size_t before = server_.Requests().size();
    AggregatorReceiver aggregator;
    ASSERT_NE(aggregator.Port(), 0);
    // Read as the points come: a second of 300 families is more than a socket buffer holds.
    std::vector<AggregatorPoint> points;
    std::atomic<bool> stopReading{false};
    std::thread reader([&] {
      while (!stopReading) aggregator.Receive(points, std::chrono::steady_clock::now() + 50ms);
    });
    AgentProcess agent(args({"--dump-file=" + capture, "--binding=127.0.0.1:9200", "--es-decode",
                             "--aggr-uri=" + aggregator.Address(), "--log-level=6"}),
                       std::nullopt, env());
    if (bySignal) {
      // Once the file is read: the signal comes while the run drains.
      ASSERT_TRUE(agent.WaitFor("TCP sniffer: exiting", 30s)) << agent.Output();
      ASSERT_EQ(::kill(agent.Pid(), SIGTERM), 0);
    }
    const std::optional<int> status = agent.Finish(30s);
    stopReading = true;
    reader.join();
    aggregator.Drain(points);
    ASSERT_TRUE(status && WIFEXITED(*status)) << agent.Output();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << agent.Output();
    EXPECT_EQ(agent.Output().find("didn't exit"), std::string::npos) << agent.Output();
    if (bySignal) {
      EXPECT_NE(agent.Output().find("qv-es-query version 1.8.283 exiting on terminated [event:sent] \n"),
                std::string::npos)
          << agent.Output();
    }

    std::set<std::string> digests;
    const std::vector<Json> requests = server_.Requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (requests[i]["method"] != "PUT" || requests[i]["path"] != "/v2/queries") continue;
      for (const Json& q : bodyOf(requests[i])) digests.insert(q["id"].get<std::string>());
    }
    EXPECT_EQ(digests.size(), static_cast<std::size_t>(kFamilies));

    double exchanges = 0;
    double digestsSent = 0;
    for (const AggregatorPoint& p : points) {
      if (p.name == "host.totals.queries.tput") exchanges += p.value;
      if (p.name == "agents.qv_es_query.digests_sent.tput") digestsSent = std::max(digestsSent, p.value);
    }
    EXPECT_EQ(exchanges, kFamilies) << agent.Output();
    EXPECT_EQ(digestsSent, kFamilies) << "the counter says what the service took\n" << agent.Output();
  }
}

// The metrics agent's end of the inter-agent socket: accepts every connection the agent makes and
// counts the connections and the bytes received on them.
class MetricsAgentSink {
 public:
  explicit MetricsAgentSink(const std::string& path) : path_(path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) return;
    thread_ = std::thread([this] {
      for (;;) {
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;  // Stop
        ++connections_;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(conn, buf, sizeof buf)) > 0) bytes_ += static_cast<std::size_t>(n);
        ::close(conn);
      }
    });
  }
  ~MetricsAgentSink() {
    Stop();
    if (fd_ >= 0) ::close(fd_);
    std::filesystem::remove(path_);
  }
  MetricsAgentSink(const MetricsAgentSink&) = delete;
  MetricsAgentSink& operator=(const MetricsAgentSink&) = delete;

  bool Listening() const { return thread_.joinable(); }
  // Once the agent has ended (so its connections are closed): takes in what is left and stops.
  void Stop() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  int Connections() const { return connections_; }
  std::size_t Bytes() const { return bytes_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::atomic<std::size_t> bytes_{0};
};

// `disable-sampling` stops the query samples, and only them: the metrics agent is still linked (for
// the connection data it sends) but receives no sample, while every exchange still reaches the
// aggregator. A dry run links nothing, sends nothing, writes nothing to the service, and its shutdown
// has no sample drain to wait for.
TEST_F(AgentServiceTest, DisabledSamplingStopsTheQuerySamplesOnly) {
  struct Case {
    std::vector<std::string> args;
    bool linked;
    bool samples;
    double exchanges;
  };
  const Case cases[] = {
      {{}, true, true, 300},
      {{"--disable-sampling"}, true, false, 300},
      {{"--disable-sampling", "--dry-run"}, false, false, 0},
  };
  for (const Case& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    AggregatorReceiver aggregator;
    ASSERT_NE(aggregator.Port(), 0);
    MetricsAgentSink metrics(dir_.path() + "/run/qv-es-metrics_7/ipc");
    ASSERT_TRUE(metrics.Listening());
    const std::size_t requestsBefore = server_.Requests().size();

    std::vector<std::string> more = {"--dump-file=" + SourceDir() + "/testdata/es_exchanges.pcap",
                                     "--binding=127.0.0.1:9200", "--es-decode",
                                     "--aggr-uri=" + aggregator.Address()};
    more.insert(more.end(), c.args.begin(), c.args.end());
    AgentProcess agent(args(more), std::nullopt, env());
    const std::optional<int> status = agent.Finish(30s);
    metrics.Stop();
    ASSERT_TRUE(status && WIFEXITED(*status)) << label << "\n" << agent.Output();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << label << "\n" << agent.Output();
    EXPECT_NE(agent.Output().find("qv-es-query version 1.8.283 exiting main\n"), std::string::npos)
        << label << " ended by the exit guard\n"
        << agent.Output();

    EXPECT_EQ(metrics.Connections() > 0, c.linked) << label;
    EXPECT_EQ(metrics.Bytes() > 0, c.samples) << label << ": " << metrics.Bytes() << " bytes";
    double exchanges = 0;
    std::vector<AggregatorPoint> points;
    aggregator.Drain(points);
    for (const AggregatorPoint& p : points) {
      if (p.name == "host.totals.queries.tput") exchanges += p.value;
    }
    EXPECT_EQ(exchanges, c.exchanges) << label;
    if (std::find(c.args.begin(), c.args.end(), "--dry-run") != c.args.end()) {
      const std::vector<Json> requests = server_.Requests();
      for (std::size_t i = requestsBefore; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i]["method"], "GET") << label << ": " << requests[i]["path"];
      }
    }
  }
}

// An API that accepts connections and never answers: the shutdown event cannot be sent, and the
// signal still ends the process with status 0 once the 5.5-second limit has passed.
TEST(AgentSignalTest, AnUnansweredShutdownEventTimesOut) {
  ASSERT_TRUE(std::filesystem::exists(AgentBinary())) << AgentBinary();
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string api = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  AgentProcess agent({"--host-id=9", "--log-type=stderr", "--api-uri=" + api, "--binding=127.0.0.1:9200",
                      "--dump-file=" + SourceDir() + "/testdata/es_exchanges.pcap"});
  // The start-up check-in hangs on the silent API; the signal task runs from step 4 on, and a signal
  // sent earlier waits for it, blocked.
  ASSERT_TRUE(agent.WaitFor("starting, binding to", 30s)) << agent.Output();
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(agent.Pid(), SIGTERM), 0);
  const std::optional<int> status = agent.Finish(30s);
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(status && WIFEXITED(*status)) << agent.Output();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << agent.Output();
  EXPECT_NE(agent.Output().find("qv-es-query version 1.8.283 exiting on terminated [event:timeout] \n"),
            std::string::npos)
      << agent.Output();
  EXPECT_GE(took, 5s) << "the event had its 5.5 seconds";
  ::close(silent);
}

}  // namespace
}  // namespace qv::e2e
