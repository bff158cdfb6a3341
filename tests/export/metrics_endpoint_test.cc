/*
 * Starts a metrics HTTP server on a loopback port chosen by the system and talks to it over raw
 * sockets. Each test gets a fresh server whose collector combines request metrics, primed with one
 * failed search, and a fixed capture health snapshot plus an agent version. The tests check the
 * text and OpenMetrics answers and the root page. They also check the not-found and not-allowed
 * answers and the error for a port already in use.
 */
#include "export/metrics_endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "export/agent_collector.h"
#include "export/exchange_event.h"

namespace qv::exporter {
namespace {

// One HTTP/1.1 exchange over loopback: the whole answer as the server sent it.
std::string fetch(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect returns a marker string instead of an answer, so the callers' status checks
  // fail and print it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  (void)::write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  // Reads until the peer closes the connection or read fails, so the whole answer is collected
  // however it was split.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::string get(int port, const std::string& path, const std::string& extra = "") {
  // The blank line that ends the request comes after extra, so each extra header must end in \r\n.
  return fetch(port, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n");
}

class MetricsEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    requests_ = std::make_shared<RequestMetrics>(RequestMetricsOptions{});
    testing::Exchange x;
    x.error = "search_phase_execution_exception";
    x.status = 400;
    // One request with status 400 and an error, so both the request and error counters read 1
    // below.
    requests_->Observe(*testing::MakeEvent(x));
    // Fixed figures the tests look for: device lo with one dropped packet, two exchanges lost to a
    // gap, and three open connections.
    CaptureHealthSource health = [] {
      CaptureHealth h;
      h.devices.push_back({"lo", 10, 1, 0});
      h.lost = {{"gap", 2}};
      h.connectionsOpen = 3;
      return h;
    };
    // Port 0 lets the system pick a free port; Port() reports the one taken.
    auto started =
        MetricsEndpoint::Start("127.0.0.1:0", std::make_shared<AgentCollector>(requests_, health, "1.2.3"));
    ASSERT_TRUE(started.ok()) << started.err.Message();
    endpoint_ = std::move(started.value);
    ASSERT_GT(endpoint_->Port(), 0);
  }

  std::shared_ptr<RequestMetrics> requests_;
  std::unique_ptr<MetricsEndpoint> endpoint_;
};

TEST_F(MetricsEndpointTest, ServesTheTextFormat) {
  const std::string r = get(endpoint_->Port(), "/metrics");
  EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r;
  EXPECT_NE(r.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << r;
  for (const char* line : {"qv_es_requests_total{index=\"logs_?_?_?\",verb=\"search\"} 1\n",
                           "qv_es_request_errors_total{error=\"search_phase_execution_exception\",index="
                           "\"logs_?_?_?\",verb=\"search\"} 1\n",
                           "qv_es_capture_packets_total{device=\"lo\",outcome=\"dropped\"} 1\n",
                           "qv_es_exchanges_lost_total{reason=\"gap\"} 2\n", "qv_es_connections_open 3\n",
                           "qv_es_agent_info{version=\"1.2.3\"} 1\n", "process_open_fds "}) {
    // process_open_fds has a varying value, so only its name is searched for.
    EXPECT_NE(r.find(line), std::string::npos) << line;
  }
}

TEST_F(MetricsEndpointTest, ServesOpenMetricsWhenAsked) {
  const std::string r =
      get(endpoint_->Port(), "/metrics", "Accept: application/openmetrics-text;version=1.0.0\r\n");
  EXPECT_NE(r.find("Content-Type: application/openmetrics-text; version=1.0.0"), std::string::npos) << r;
  EXPECT_NE(r.find("# TYPE qv_es_requests counter\n"), std::string::npos);
  EXPECT_TRUE(r.ends_with("# EOF\n")) << r.substr(r.size() - 40);
}

TEST_F(MetricsEndpointTest, RootPageLinksToMetricsAndOtherPathsAreNotFound) {
  struct Case {
    std::string request;
    std::string status;
    std::string body;
  };
  // A path under /metrics is not /metrics and gets 404; POST on /metrics is refused with 405.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "200", "<a href=\"/metrics\">"},
      {"GET /metrics/x HTTP/1.1\r\nHost: x\r\n\r\n", "404", "not found"},
      {"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", "404", "not found"},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "405", "not allowed"},
  };
  for (const Case& c : cases) {
    const std::string r = fetch(endpoint_->Port(), c.request);
    EXPECT_EQ(r.rfind("HTTP/1.1 " + c.status, 0), 0u) << c.request << r;
    EXPECT_NE(r.find(c.body), std::string::npos) << c.request << r;
  }
}

TEST_F(MetricsEndpointTest, APortInUseIsAnErrorNamingTheAddress) {
  const std::string address = "127.0.0.1:" + std::to_string(endpoint_->Port());
  // A second server on the same address must fail; the contents of its collector play no part in
  // the check.
  auto second = MetricsEndpoint::Start(address, std::make_shared<AgentCollector>(requests_, nullptr, "x"));
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.err.Message().find(address), std::string::npos) << second.err.Message();
}

}  // namespace
}  // namespace qv::exporter
