// The built agent without the service: its Prometheus endpoint scraped by a real Prometheus server
// while the official Node.js client drives our Elasticsearch-shaped server, the event log of a dump
// run over the real client's capture, and a local-mode run that starts, serves and stops on SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/peers.h"
#include "e2e/agent_process.h"
#include "e2e/aggregator_receiver.h"
#include "e2e/es_sim.h"
#include "support/unix_listener.h"

namespace qv::e2e {
namespace {

// One HTTP/1.0 GET on loopback; the body, or empty when the answer is not 200.
std::string HttpGet(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[8192];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const std::size_t body = out.find("\r\n\r\n");
  if (out.rfind("HTTP/1.1 200", 0) != 0 && out.rfind("HTTP/1.0 200", 0) != 0) return {};
  return body == std::string::npos ? std::string() : out.substr(body + 4);
}

std::string UrlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The port the agent's endpoint listens on, from its start-up line.
std::optional<int> EndpointPort(AgentProcess& agent) {
  const std::optional<std::size_t> at = agent.WaitFor("(port ", 30s);
  if (!at) return std::nullopt;
  return std::atoi(agent.Output().c_str() + *at);
}

// The agent's own options for a run without the service: no token, no configuration file of the host,
// its own lock and run directories.
std::vector<std::string> LocalArgs(const std::string& dir, std::vector<std::string> more) {
  std::vector<std::string> args = {"--config-file=",           "--api-token=",  "--host-id=21",
                                   "--log-type=stderr",        "--log-level=4", "--lock-dir=" + dir,
                                   "--run-dir=" + dir + "/run"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Our Elasticsearch-shaped server on a port of its own; the port, or empty when it did not start.
std::string StartServer(ChildProcess& server) {
  const std::optional<std::size_t> listening = server.WaitFor("listening ", 20s);
  if (!listening) return {};
  const std::optional<std::size_t> eol = server.WaitFor("\n", 5s, *listening);
  if (!eol) return {};
  return server.Output().substr(*listening, *eol - 1 - *listening);
}

// The error codes and their counts the client's record says the agent must report.
std::map<std::string, double> ErrorCounts(const Json& requests) {
  std::map<std::string, double> out;
  for (const Json& r : requests) {
    if (const std::string code = ExpectedError(r); !code.empty()) out[code] += 1;
  }
  return out;
}

// A Prometheus server scraping one target every second, with its data in `dir`.
class PrometheusServer {
 public:
  PrometheusServer(const std::string& dir, int target) : port_(api::testing::FreePort()) {
    std::ofstream(dir + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                           << "scrape_configs:\n  - job_name: agent\n    static_configs:\n"
                                           << "      - targets: ['127.0.0.1:" << target << "']\n";
    child_.emplace(std::vector<std::string>{"prometheus", "--config.file=" + dir + "/prometheus.yml",
                                            "--storage.tsdb.path=" + dir + "/data",
                                            "--web.listen-address=127.0.0.1:" + std::to_string(port_)});
  }
  ~PrometheusServer() {
    if (child_ && child_->Pid() > 0) {
      ::kill(child_->Pid(), SIGTERM);
      child_->Finish(20s);
    }
  }
  bool Ready() { return child_->WaitFor("Server is ready to receive web requests", 30s).has_value(); }
  const std::string& Output() const { return child_->Output(); }

  // The vector result of an instant query: label set (as JSON text of its metric) to value.
  std::map<std::string, double> Query(const std::string& promql) {
    std::map<std::string, double> out;
    const std::string body = HttpGet(port_, "/api/v1/query?query=" + UrlEncode(promql));
    if (body.empty()) return out;
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || j.value("status", "") != "success") return out;
    for (const auto& r : j["data"]["result"])
      out[r["metric"].dump()] = std::stod(r["value"][1].get<std::string>());
    return out;
  }

 private:
  int port_;
  std::optional<ChildProcess> child_;
};

TEST(AgentLocalTest, PrometheusScrapesTheLiveAgentAsTheClientsRecordSays) {
  if (::geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  if (!OnPath("node")) GTEST_SKIP() << "node is missing: run scripts/install-deps";
  if (!OnPath("prometheus") || !OnPath("promtool"))
    GTEST_SKIP() << "prometheus is missing: run scripts/install-deps";
  const std::string sim = SourceDir() + "/tools/es-sim";
  if (const std::string why = InstallClient(sim); !why.empty()) GTEST_SKIP() << why;
  api::testing::TempDir dir;

  ChildProcess server({"node", sim + "/server.js", "0"}, kNodeEnv);
  const std::string port = StartServer(server);
  ASSERT_FALSE(port.empty()) << server.Output();
  AgentProcess agent(LocalArgs(
      dir.path(), {"--capture-device=lo", "--binding=127.0.0.1:" + port, "--metrics-listen=127.0.0.1:0"}));
  const std::optional<int> metricsPort = EndpointPort(agent);
  ASSERT_TRUE(metricsPort) << agent.Output();
  ASSERT_TRUE(agent.WaitFor("Applying filter", 30s)) << agent.Output();
  PrometheusServer prometheus(dir.path(), *metricsPort);
  ASSERT_TRUE(prometheus.Ready()) << prometheus.Output();

  const std::string recordFile = dir.path() + "/record.json";
  ChildProcess client({"node", sim + "/client.js", port, recordFile}, kNodeEnv);
  const std::optional<int> clientStatus = client.Finish(30s);
  ASSERT_TRUE(clientStatus && WIFEXITED(*clientStatus) && WEXITSTATUS(*clientStatus) == 0) << client.Output();
  const Json requests = Json::parse(api::testing::ReadFile(recordFile))["requests"];
  ASSERT_GE(requests.size(), 10u);
  const auto n = static_cast<double>(requests.size());

  // Prometheus scrapes every second: the total is there once a scrape after the last exchange is in.
  std::map<std::string, double> total;
  for (int i = 0; i < 100 && (total.size() != 1 || total.begin()->second != n); ++i) {
    total = prometheus.Query("sum(qv_es_requests_total)");
    if (total.size() != 1 || total.begin()->second != n) std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(total.size(), 1u) << agent.Output();
  EXPECT_EQ(total.begin()->second, n);
  EXPECT_EQ(prometheus.Query("sum(qv_es_request_duration_seconds_count)").begin()->second, n);
  std::map<std::string, double> errors;
  for (const auto& [labels, value] : prometheus.Query("sum by (error) (qv_es_request_errors_total)")) {
    errors[nlohmann::json::parse(labels)["error"]] = value;
  }
  EXPECT_EQ(errors, ErrorCounts(requests));
  // Per verb, the requests add up to the total and each verb has its duration histogram.
  double byVerb = 0;
  const auto counts = prometheus.Query("sum by (verb) (qv_es_request_duration_seconds_count)");
  for (const auto& [labels, value] : prometheus.Query("sum by (verb) (qv_es_requests_total)")) {
    byVerb += value;
    EXPECT_EQ(counts.count(labels) ? counts.at(labels) : -1, value) << labels;
  }
  EXPECT_EQ(byVerb, n);

  // promtool finds nothing wrong with a scrape.
  std::ofstream(dir.path() + "/scrape.txt") << HttpGet(*metricsPort, "/metrics");
  ChildProcess check({"/bin/sh", "-c", "promtool check metrics < " + dir.path() + "/scrape.txt"});
  const std::optional<int> checked = check.Finish(20s);
  EXPECT_TRUE(checked && WIFEXITED(*checked) && WEXITSTATUS(*checked) == 0) << check.Output();

  ASSERT_EQ(::kill(agent.Pid(), SIGTERM), 0);
  const std::optional<int> status = agent.Finish(30s);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << agent.Output();
  ::kill(server.Pid(), SIGTERM);
  server.Finish(10s);
}

TEST(AgentLocalTest, LocalModeServesWithoutTheServiceAndStopsOnSigterm) {
  if (::geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  api::testing::TempDir dir;
  api::testing::ApiServer api(false);
  const int esPort = api::testing::FreePort();
  AgentProcess agent(
      LocalArgs(dir.path(), {"--capture-device=lo", "--binding=127.0.0.1:" + std::to_string(esPort),
                             "--metrics-listen=127.0.0.1:0", "--api-uri=" + api.url("127.0.0.1")}));
  const std::optional<int> port = EndpointPort(agent);
  ASSERT_TRUE(port) << agent.Output();
  EXPECT_NE(agent.Output().find("running without the service"), std::string::npos) << agent.Output();
  ASSERT_TRUE(agent.WaitFor("Applying filter", 30s)) << agent.Output();

  // The device's counts appear once its sniffer is set up, just after the filter is applied.
  const std::string device = "qv_es_capture_packets_total{device=\"lo\",outcome=\"received\"}";
  std::string scrape = HttpGet(*port, "/metrics");
  for (int i = 0; i < 100 && scrape.find(device) == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    scrape = HttpGet(*port, "/metrics");
  }
  EXPECT_NE(scrape.find("qv_es_agent_info{version=\""), std::string::npos) << scrape;
  EXPECT_NE(scrape.find(device), std::string::npos) << scrape;
  EXPECT_NE(HttpGet(*port, "/").find("href=\"/metrics\""), std::string::npos);

  ASSERT_EQ(::kill(agent.Pid(), SIGTERM), 0);
  const std::optional<int> status = agent.Finish(30s);
  ASSERT_TRUE(status && WIFEXITED(*status)) << agent.Output();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << agent.Output();
  EXPECT_TRUE(api.Requests().empty()) << "the agent called the API without a token";
}

TEST(AgentLocalTest, WithoutATokenOrALocalOutputTheServiceIsStillRequired) {
  api::testing::TempDir dir;
  AgentProcess agent(LocalArgs(
      dir.path(), {"--dump-file=" + SourceDir() + "/testdata/es_client.pcap", "--binding=127.0.0.1:9200"}));
  const std::optional<int> status = agent.Finish(30s);
  ASSERT_TRUE(status && WIFEXITED(*status)) << agent.Output();
  EXPECT_EQ(WEXITSTATUS(*status), 3) << agent.Output();
  EXPECT_NE(agent.Output().find("api-token flag required."), std::string::npos) << agent.Output();
}

TEST(AgentLocalTest, EventLogOfADumpRunHasOneLinePerCallOfTheRecord) {
  api::testing::TempDir dir;
  const Json record = Json::parse(api::testing::ReadFile(SourceDir() + "/testdata/es_client_record.json"));
  const Json& requests = record["requests"];
  const std::string events = dir.path() + "/events.jsonl";
  AgentProcess agent(
      LocalArgs(dir.path(), {"--dump-file=" + SourceDir() + "/testdata/es_client.pcap",
                             "--binding=" + record["server"].get<std::string>(), "--events-out=" + events}));
  const std::optional<int> status = agent.Finish(60s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << agent.Output();

  // One line per call, with the call's method, path, status and error code (lines come in the order the
  // exchanges ended, so they are compared as sets).
  std::multiset<std::string> got;
  std::ifstream in(events);
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json l = nlohmann::json::parse(line);
    const std::string path = l["path"];
    got.insert(l["method"].get<std::string>() + " " + path.substr(0, path.find('?')) + " " +
               std::to_string(l["status"].get<int>()) + " " + l.value("error", ""));
    EXPECT_FALSE(l["verb"].get<std::string>().empty()) << line;
    EXPECT_GT(l["request_bytes"].get<std::uint64_t>(), 0u) << line;
    EXPECT_GT(l["response_bytes"].get<std::uint64_t>(), 0u) << line;
    EXPECT_FALSE(l.contains("body")) << line;
  }
  std::multiset<std::string> want;
  for (const Json& r : requests) {
    want.insert(r["method"].get<std::string>() + " " + r["path"].get<std::string>() + " " +
                std::to_string(r["status"].get<int>()) + " " + ExpectedError(r));
  }
  EXPECT_EQ(got, want) << agent.Output();
}

TEST(AgentLocalTest, ANamedAggregatorAndMetricsAgentAreReportedToWithoutTheService) {
  api::testing::TempDir dir;
  api::testing::ApiServer api(false);
  AggregatorReceiver aggregator;
  ASSERT_NE(aggregator.Port(), 0);
  // The sibling agent's socket, where the link looks for it: <run-dir>/<name>_<host-id>/ipc.
  const std::string folder = dir.path() + "/run/sibling_21";
  ASSERT_EQ(::mkdir((dir.path() + "/run").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const qv::testing::UnixListener sibling(folder + "/ipc", 8);
  ASSERT_GE(sibling.Fd(), 0);

  const Json record = Json::parse(api::testing::ReadFile(SourceDir() + "/testdata/es_client_record.json"));
  AgentProcess agent(LocalArgs(
      dir.path(), {"--dump-file=" + SourceDir() + "/testdata/es_client.pcap",
                   "--binding=" + record["server"].get<std::string>(),
                   "--events-out=" + dir.path() + "/events.jsonl", "--aggr-uri=" + aggregator.Address(),
                   "--metrics-agent-name=sibling", "--api-uri=" + api.url("127.0.0.1")}));
  const std::optional<int> status = agent.Finish(60s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << agent.Output();
  EXPECT_NE(
      agent.Output().find("reporting to the event log " + dir.path() + "/events.jsonl, the aggregator at [" +
                          aggregator.Address() + "] and the metrics agent sibling"),
      std::string::npos)
      << agent.Output();

  // Every exchange reached the aggregator's per-second totals, the link reached the sibling agent, and
  // nothing went to the service.
  std::vector<AggregatorPoint> points;
  aggregator.Drain(points);
  double queries = 0;
  for (const AggregatorPoint& p : points) {
    if (p.name == "host.totals.queries.tput") queries += p.value;
  }
  EXPECT_EQ(queries, static_cast<double>(record["requests"].size())) << agent.Output();
  const int conn = sibling.AcceptWaiting();
  EXPECT_GE(conn, 0) << "the link never connected\n" << agent.Output();
  if (conn >= 0) ::close(conn);
  EXPECT_TRUE(api.Requests().empty()) << "the agent called the API without a token";
}

}  // namespace
}  // namespace qv::e2e
