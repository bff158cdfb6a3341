/*
 * Tests the API client against a local HTTPS server and against hand-written plain HTTP servers.
 * The suite-wide server records each request it receives: method, path, headers, decompressed body
 * and compressed byte count. Tests compare those records, the client's results and its
 * per-endpoint statistics with expected values. The raw servers script exact answers to check
 * decoding, size caps, time limits, logging and redirect handling. Fixture state is shared across
 * the suite, so each test starts from reset limits, a fresh transport setup, cleared routes and a
 * new client.
 */
#include "api/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/net_setup.h"
#include "api/transport.h"
#include "peers.h"

namespace qv::api {
namespace {

using nlohmann::json;
using testing::ApiServer;
using testing::Certs;
using testing::LogCapture;
using testing::RawServer;
using testing::ReadHead;
using testing::ScopedEnv;
using testing::SendAll;

constexpr const char* kToken = "tok-3f9a1c0d-SECRET";

// One HTTPS API server for the suite, trusted through the test CA standing for the system's roots.
class ClientTest : public ::testing::Test {
 protected:
  // Proxies are cleared and the test CA is installed as the system roots before the server starts,
  // so the client's HTTPS connections to it verify without any extra trust setup.
  static void SetUpTestSuite() {
    env_ = new ScopedEnv();
    env_->NoProxies();
    api::testing::SetSystemRoots(Certs::Get().ca);
    server_ = new ApiServer();
  }
  // Undoes the suite setup in reverse order: the server goes first, then roots, limits, the shared
  // default transport and the environment.
  static void TearDownTestSuite() {
    delete server_;
    api::testing::SetSystemRoots("");
    api::testing::SetLimits(NetLimits{});
    SetDefaultTransport(nullptr);
    delete env_;
  }
  // Limits are reset and NetSetup rerun before each test, so a test that tightened timeouts does
  // not affect the next one; routes are cleared so only the test's own answers apply.
  void SetUp() override {
    api::testing::SetLimits(NetLimits{});
    ASSERT_TRUE(NetSetup("", false, false).IsNil());
    server_->Routes(json::object());
    client_ = NewClient(server_->url(), kToken);
  }

  // The requests the server saw since `before`.
  static std::vector<json> since(std::size_t before) {
    // `before` must not exceed the current count. Comparing a count taken earlier isolates this
    // test's requests from everything the shared server has already seen.
    std::vector<json> all = server_->Requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }

  static ScopedEnv* env_;
  static ApiServer* server_;
  std::shared_ptr<Client> client_;
};
ScopedEnv* ClientTest::env_ = nullptr;
ApiServer* ClientTest::server_ = nullptr;

// Checks the headers every API call must carry: bearer auth, JSON accept and content types, cache
// suppression and a gzip-compressed body.
void expectCommonHeaders(const json& req) {
  const json& h = req["headers"];
  EXPECT_EQ(h["Authorization"], std::string("Bearer ") + kToken);
  EXPECT_EQ(h["Accept"], "application/json");
  EXPECT_EQ(h["Cache-Control"], "no-cache, no-store");
  EXPECT_EQ(h["Pragma"], "no-cache");
  EXPECT_EQ(h["User-Agent"], "qv-api-client/v0.2.4");
  EXPECT_EQ(h["Content-Type"], "application/json");
  EXPECT_EQ(h["Content-Encoding"], "gzip");
  EXPECT_FALSE(req.contains("error")) << req.dump();  // the server could gunzip the body
}

// Drives each typed operation once, in a fixed order, so the seven recorded requests can be
// matched by index against the table below.
TEST_F(ClientTest, EveryOperationReachesTheServer) {
  // A route key may carry the method, and a PUT route can include its query string.
  server_->Routes(
      {{"GET /v2/hosts/7/agents/qv-es-query/config", {{"body", {{"max-conn", "100"}, {"x", ""}}}}},
       {"PUT /v2/hosts/7/agents/qv-es-query/config/current?version=1", {{"body", {{"ok", "yes"}}}}}});
  const std::size_t before = server_->Requests().size();

  EXPECT_TRUE(client_->Agents
                  .CheckIn(7, "qv-es-query", 4242, "1.8.283", 1600000000, "abc123", 1600000060,
                           {{"Sniffer", "OK", "", 1600000059}, {"Ticker", "Error", "late", 1600000058}})
                  .ok());
  EXPECT_TRUE(client_->Agents
                  .PublishFeatures(7, "qv-es-query",
                                   {{"capture", "live capture", "on", "ok", "", {{"dev", "lo"}}, 1600000001},
                                    {"tags", "query tags", "off", "info", "none", {}, 1600000002}})
                  .ok());
  // The empty string value in the routed answer must survive decoding as an empty entry, not be
  // dropped.
  ConfigResult config = client_->Agents.GetConfig(7, "qv-es-query");
  EXPECT_TRUE(config.ok()) << config.Err.Message();
  EXPECT_EQ(config.Config, (std::map<std::string, std::string>{{"max-conn", "100"}, {"x", ""}}));
  // Each entry is value, source and sensitive flag. A std::nullopt value is sent as JSON null.
  EXPECT_TRUE(client_->Agents
                  .ReportConfig(7, "qv-es-query",
                                {{"secret-key", {"hunter2", "flag", true}},
                                 {"secret-empty", {"", "default", false}},
                                 {"api-token", {std::nullopt, "", true}},
                                 {"max-conn", {"8000", "", false}}})
                  .ok());
  const std::vector<std::uint8_t> profile = {0x1f, 0x8b, 0x08, 0x00, 0xff};
  EXPECT_TRUE(client_->Agents.SendProfile(7, "qv-es-query", "cpu", profile).ok());
  Event event;
  event.Start = 1600000000;
  event.UUID = "0123456789abcdef0123456789abcdef";
  event.Host = 7;
  event.Type = "agent.start";
  // The largest uint64 value; the expected body shows it sent as a decimal string, so JSON readers
  // that use doubles lose no digits.
  event.Digest = 18446744073709551615ull;
  event.Message = "started";
  EXPECT_TRUE(client_->Events.Create(event).ok());
  EXPECT_TRUE(
      client_->Queries
          .BulkCreate({{12345678901234567890ull, 1600000000, "es", "GET /_search", {{"db", {"a", "b"}}}},
                       {1, 0, "", "", {}}})
          .ok());

  const std::vector<json> seen = since(before);
  // Exactly seven requests: one per operation, with no retries or extra round trips.
  ASSERT_EQ(seen.size(), 7u);
  for (const json& req : seen) expectCommonHeaders(req);
  struct Want {
    const char* method;
    const char* path;
    json body;
  };
  // The expected bodies show the client's encoding rules. Features with empty attributes omit the
  // key. A sensitive non-null config value is replaced by "secret". An empty source and a false
  // sensitive flag are left out. Unset event fields still appear, with group filled in as system.
  const Want want[] = {
      {"POST",
       "/v2/hosts/7/agents/qv-es-query/checkin",
       {{"pid", 4242},
        {"version", "1.8.283"},
        {"started", 1600000000},
        {"sha", "abc123"},
        {"ts", 1600000060},
        {"tasks",
         {{{"name", "Sniffer"}, {"status", "OK"}, {"event", ""}, {"ts", 1600000059}},
          {{"name", "Ticker"}, {"status", "Error"}, {"event", "late"}, {"ts", 1600000058}}}}}},
      {"POST",
       "/v2/hosts/7/agents/qv-es-query/features",
       {{{"name", "capture"},
         {"description", "live capture"},
         {"state", "on"},
         {"severity", "ok"},
         {"extra", ""},
         {"attributes", {{"dev", "lo"}}},
         {"ts", 1600000001}},
        {{"name", "tags"},
         {"description", "query tags"},
         {"state", "off"},
         {"severity", "info"},
         {"extra", "none"},
         {"ts", 1600000002}}}},
      {"GET", "/v2/hosts/7/agents/qv-es-query/config", json::object()},
      {"PUT",
       "/v2/hosts/7/agents/qv-es-query/config/current?version=1",
       {{"Elems",
         {{"api-token", {{"value", nullptr}, {"sensitive", true}}},
          {"max-conn", {{"value", "8000"}}},
          {"secret-empty", {{"value", ""}, {"source", "default"}}},
          {"secret-key", {{"value", "secret"}, {"source", "flag"}, {"sensitive", true}}}}}}},
      {"POST", "/v2/hosts/7/agents/qv-es-query/profiles/cpu", "H4sIAP8="},
      {"POST",
       "/v2/events",
       {{"start", 1600000000},
        {"uuid", "0123456789abcdef0123456789abcdef"},
        {"host", 7},
        {"type", "agent.start"},
        {"group", "system"},
        {"metric", ""},
        {"duration", 0.0},
        {"level", ""},
        {"score", 0.0},
        {"digest", "18446744073709551615"},
        {"message", "started"},
        {"meta", ""}}},
      {"PUT",
       "/v2/queries",
       {{{"id", "12345678901234567890"},
         {"created", 1600000000},
         {"type", "es"},
         {"digest", "GET /_search"},
         {"tags", {{"db", {"a", "b"}}}}},
        {{"id", "1"}, {"created", 0}, {"type", ""}, {"digest", ""}, {"tags", nullptr}}}},
  };
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["method"], want[i].method);
    EXPECT_EQ(seen[i]["path"], want[i].path);
    // Bodies are compared as parsed JSON, so key order and whitespace do not matter.
    EXPECT_EQ(json::parse(seen[i]["body"].get<std::string>()), want[i].body) << want[i].path;
  }
  // The body sent with GetConfig is the JSON text {} itself.
  EXPECT_EQ(seen[2]["body"], "{}");

  // Request bodies are counted compressed, per endpoint.
  const Stats stats = client_->GetStats();
  EXPECT_EQ(stats.Requests, 7u);
  std::uint64_t hosts = 0;
  // The first five requests all sit under /v2/hosts, so they share the hosts bucket. The key is
  // the first path segment after /v2.
  for (std::size_t i = 0; i < 5; ++i) hosts += seen[i]["body_bytes"].get<std::uint64_t>();
  EXPECT_EQ(stats.BytesByEndpoint,
            (std::map<std::string, std::uint64_t>{{"hosts", hosts},
                                                  {"events", seen[5]["body_bytes"].get<std::uint64_t>()},
                                                  {"queries", seen[6]["body_bytes"].get<std::uint64_t>()}}));
  EXPECT_EQ(stats.Bytes,
            hosts + seen[5]["body_bytes"].get<std::uint64_t>() + seen[6]["body_bytes"].get<std::uint64_t>());
  // The global statistics cover every client in the process, so they can only be at least this
  // client's figures.
  const Stats total = GetStats();
  EXPECT_GE(total.Requests, stats.Requests);
  EXPECT_GE(total.BytesByEndpoint.at("events"), stats.BytesByEndpoint.at("events"));
}

// In read-only mode, writes are answered locally with a synthetic 200 OK. They neither reach the
// server nor count as requests, while reads still go out.
TEST_F(ClientTest, DryRunSendsOnlyReads) {
  client_->SetReadOnly(true);
  const std::size_t before = server_->Requests().size();
  const std::vector<ApiResult> writes = {
      client_->Agents.CheckIn(7, "qv-es-query", 1, "v", 0, "", 0, {}),
      client_->Agents.PublishFeatures(7, "qv-es-query", {}),
      client_->Agents.ReportConfig(7, "qv-es-query", {}),
      client_->Agents.SendProfile(7, "qv-es-query", "heap", {}),
      client_->Events.Create({}),
      client_->Queries.BulkCreate({}),
  };
  for (const ApiResult& r : writes) {
    EXPECT_TRUE(r.ok());
    ASSERT_TRUE(r.Response.has_value());
    EXPECT_EQ(r.Response->StatusCode, 200);
    EXPECT_EQ(r.Response->Status, "200 OK");
  }
  EXPECT_EQ(server_->Requests().size(), before);
  EXPECT_EQ(client_->GetStats().Requests, 0u);

  // A route keyed by path alone, with no method.
  server_->Routes({{"/v2/hosts/7/agents/qv-es-query/config", {{"body", json::object()}}}});
  EXPECT_TRUE(client_->Agents.GetConfig(7, "qv-es-query").ok());
  const std::vector<json> seen = since(before);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "GET");
}

// Each failure mode must surface as an error message in a fixed format. HTTP errors quote the
// compressed size of the body that was sent.
TEST_F(ClientTest, FailuresBecomeErrors) {
  server_->Routes({{"/v2/events", {{"status", 500}, {"body", {{"error", "boom"}}}}},
                   {"/v2/queries", {{"status", 301}, {"headers", {{"Location", "https://elsewhere/"}}}}},
                   {"/v2/hosts/7/agents/a/config", {{"status", 404}, {"body", {{"error", "no"}}}}}});
  const std::size_t before = server_->Requests().size();

  Event event;
  event.Message = "x";
  const ApiResult failed = client_->Events.Create(event);
  const std::uint64_t sent = since(before).at(0)["body_bytes"].get<std::uint64_t>();
  EXPECT_EQ(failed.Err.Message(),
            "HTTP Status Code: 500 Internal Server Error [sending " + std::to_string(sent) + " bytes]");
  ASSERT_TRUE(failed.Response.has_value());
  EXPECT_EQ(failed.Response->StatusCode, 500);

  // A 301 is returned as an error naming the method and URL, not followed; the server sees no
  // second request to the redirect target.
  const ApiResult moved = client_->Queries.BulkCreate({{1, 0, "", "", {}}});
  EXPECT_EQ(moved.Err.Message(),
            "Put \"" + server_->url() + "/v2/queries\": api-client does not follow HTTP redirects");
  EXPECT_EQ(since(before).size(), 2u);  // the redirect was not followed

  const ConfigResult missing = client_->Agents.GetConfig(7, "a");
  EXPECT_EQ(missing.Err.Message(), "HTTP Status Code: 404 Not Found [sending " +
                                       since(before).at(2)["body_bytes"].dump() + " bytes]");
  // On failure the config map stays empty rather than partly filled.
  EXPECT_TRUE(missing.Config.empty());

  // The answer to a configuration report must be a map of strings.
  const ApiResult report = client_->Agents.ReportConfig(7, "a", {});
  // The report path is unrouted here, and the server's default answer holds a boolean, which
  // cannot be decoded into a map of strings.
  EXPECT_NE(report.Err.Message().find("cannot unmarshal boolean"), std::string::npos) << report.Err.Message();

  // A server nobody listens on: the transport's error, no response.
  auto nowhere = NewClient("https://127.0.0.1:1", kToken);
  const ApiResult refused = nowhere->Events.Create(event);
  EXPECT_EQ(refused.Err.Message(),
            "Post \"https://127.0.0.1:1/v2/events\": dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_FALSE(refused.Response.has_value());
  EXPECT_EQ(nowhere->GetStats().Requests, 1u);
}

// A plain HTTP server of our own that answers every request with `answer` (after reading its head and
// a Content-Length body).
RawServer answering(std::string answer) {
  // Loops to serve several requests on one kept-alive connection. An empty head means the client
  // closed it.
  return RawServer([answer](int fd) {
    for (;;) {
      const std::string head = ReadHead(fd);
      if (head.empty()) return;
      const std::size_t cl = head.find("Content-Length: ");
      // 16 is the length of "Content-Length: ". stoul stops at the following CR, so "9\r\n..."
      // yields 9. The body is drained so the next head read starts at a request boundary.
      if (cl != std::string::npos) testing::ReadExactly(fd, std::stoul(head.substr(cl + 16)));
      SendAll(fd, answer);
      // With Connection: close, writing is half-closed so the client sees end of body. This is
      // needed when the answer declares no length.
      if (answer.find("Connection: close") != std::string::npos) {
        ::shutdown(fd, SHUT_WR);
        return;
      }
    }
  });
}

// Each case runs GetConfig against a raw server sending exactly that answer. An empty error string
// means success is required, and the resulting map is checked in every case.
TEST_F(ClientTest, AnswerDecoding) {
  struct Case {
    const char* name;
    std::string answer;
    const char* error;  // substring; "" for none
    std::map<std::string, std::string> config;
  } cases[] = {
      {"object", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{\"a\":\"b\"}", "", {{"a", "b"}}},
      {"truncated JSON",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n{\"a\":\"",
       "api-client: decoding the answer",
       {}},
      {"declared empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", {}},
      {"empty, unknown length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "", {}},
      {"cut short",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n{\"a\"",
       "transfer closed",
       {}},
      {"not a map", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n[1,2,3]", "cannot unmarshal array", {}},
      {"gzip answer",
       std::string("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 29\r\n\r\n") +
           std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x4a\x54\xb2\x52\x4a\x52\xaa\x05\x00"
                       "\x9c\x5c\xf6"
                       "\x6b\x09\x00\x00\x00",
                       29),
       "",
       {{"a", "b"}}},
  };
  // A fresh server and client per case keep one case's leftover connection state out of the next.
  for (const Case& c : cases) {
    RawServer server = answering(c.answer);
    auto client = NewClient("http://" + server.addr(), kToken);
    const ConfigResult r = client->Agents.GetConfig(1, "qv-es-query");
    if (*c.error == '\0') {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.Err.Message();
    } else {
      EXPECT_NE(r.Err.Message().find(c.error), std::string::npos) << c.name << ": " << r.Err.Message();
    }
    EXPECT_EQ(r.Config, c.config) << c.name;
  }
}

// The server offers up to 1600 × 64 KiB = 104857600 bytes. The client must give up after 8388608
// bytes (128 chunks) instead of reading it all.
TEST_F(ClientTest, OversizedAnswerIsRefused) {
  RawServer server([](int fd) {
    ReadHead(fd);
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
    const std::string chunk(64 * 1024, ' ');
    for (int i = 0; i < 1600; ++i) {  // stops early once the client hangs up
      // MSG_NOSIGNAL turns a write to the closed socket into an error return instead of SIGPIPE,
      // which would kill the test process.
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
    }
  });
  auto client = NewClient("http://" + server.addr(), kToken);
  const ConfigResult r = client->Agents.GetConfig(1, "qv-es-query");
  EXPECT_NE(r.Err.Message().find("answer longer than 8388608 bytes"), std::string::npos) << r.Err.Message();
}

// A successful write that gets an unexpected non-empty answer is logged, not treated as failure.
TEST_F(ClientTest, UnexpectedPayloadIsLogged) {
  std::vector<std::string> warnings;
  RawServer two_bytes = answering("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  auto client = NewClient("http://" + two_bytes.addr(), kToken);
  client->SetLogger([&](const std::string& m) { warnings.push_back(m); });
  EXPECT_TRUE(client->Agents.CheckIn(7, "qv-es-query", 1, "v", 0, "", 0, {}).ok());

  // 63 bytes with two control bytes. The expected warning shows them as dots and the quoted text
  // cut to 50 characters: "a", two dots, then 47 b's.
  std::string long_body = "a\x01\x7f" + std::string(60, 'b');
  RawServer binary = answering("HTTP/1.1 200 OK\r\nContent-Length: 63\r\n\r\n" + long_body);
  auto client2 = NewClient("http://" + binary.addr(), kToken);
  client2->SetLogger([&](const std::string& m) { warnings.push_back(m); });
  EXPECT_TRUE(client2->Events.Create({}).ok());

  // No warning on an error or when no logger is set.
  RawServer failing = answering("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy");
  auto client3 = NewClient("http://" + failing.addr(), kToken);
  client3->SetLogger([&](const std::string& m) { warnings.push_back(m); });
  // The error text is compared on its first 40 characters only.
  EXPECT_EQ(client3->Events.Create({}).Err.Message().substr(0, 40),
            "HTTP Status Code: 503 Service Unavailabl");
  // No logger is set on this client, so this call must add no warning.
  NewClient("http://" + two_bytes.addr(), kToken)->Events.Create({});

  // The logged path drops the /v2 prefix, and the bracket holds the full payload length, not the
  // shown length.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "POST /hosts/7/agents/qv-es-query/checkin unexpected payload[2] \"ok\"",
                          "POST /events unexpected payload[63] \"a.." + std::string(47, 'b') + "\""}));
}

TEST_F(ClientTest, StreamBodies) {
  const std::size_t before = server_->Requests().size();
  int closed = 0;
  // Builds a Stream whose reader hands out the text in buffer-sized pieces. Its position is
  // shared, so successive reads continue where the last left off; once it is exhausted, reads
  // return 0.
  auto streamOf = [&closed](std::string text, bool gzip) {
    auto pos = std::make_shared<std::size_t>(0);
    Stream s;
    s.Reader = [text, pos](std::span<char> buf) {
      Result<std::size_t> r;
      r.value = std::min(buf.size(), text.size() - *pos);
      std::copy_n(text.data() + *pos, r.value, buf.data());
      *pos += r.value;
      return r;
    };
    // Counts closes so the test can require that Do closes each stream exactly once.
    s.Close = [&closed] { ++closed; };
    s.ContentType = "text/plain";
    s.GzipIt = gzip;
    return s;
  };
  EXPECT_TRUE(
      client_->Do("POST", "/raw", {{"b", "2 3"}, {"a", "1"}}, streamOf("as it reads", false), nullptr).ok());
  EXPECT_TRUE(client_->Do("POST", "/packed", {}, streamOf("compressed first", true), nullptr).ok());
  EXPECT_EQ(closed, 2);
  const std::vector<json> seen = since(before);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["path"], "/v2/raw?a=1&b=2+3");
  EXPECT_EQ(seen[0]["body"], "as it reads");
  EXPECT_EQ(seen[0]["headers"]["Content-Type"], "text/plain");
  // An uncompressed stream is sent chunked as it is read, so it has no known length and no
  // Content-Encoding.
  EXPECT_EQ(seen[0]["headers"]["Transfer-Encoding"], "chunked");
  EXPECT_FALSE(seen[0]["headers"].contains("Content-Encoding"));
  EXPECT_EQ(seen[1]["body"], "compressed first");
  // A gzip stream is compressed in full before sending. The server decompresses it, so the
  // recorded body matches the source text.
  EXPECT_EQ(seen[1]["headers"]["Content-Encoding"], "gzip");
  // Only the compressed body had a length to count.
  EXPECT_EQ(client_->GetStats().BytesByEndpoint,
            (std::map<std::string, std::uint64_t>{{"packed", seen[1]["body_bytes"].get<std::uint64_t>()}}));
}

// Short limits keep the test fast. NetSetup is rerun after SetLimits so the new limits take
// effect.
TEST_F(ClientTest, TimeLimits) {
  NetLimits limits;
  limits.tls_handshake = std::chrono::milliseconds(200);
  limits.response_header = std::chrono::milliseconds(200);
  limits.request = std::chrono::milliseconds(600);
  api::testing::SetLimits(limits);
  ASSERT_TRUE(NetSetup("", false, false).IsNil());
  LogCapture logs;

  // Reads the request, never answers (until the test ends).
  RawServer silent([](int fd) {
    ReadHead(fd);
    char c;
    // Keeps the connection open without answering until the client closes it.
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  });
  auto client = NewClient("http://" + silent.addr(), kToken);
  EXPECT_NE(client->Events.Create({}).Err.Message().find("net/http: timeout awaiting response headers"),
            std::string::npos);
  auto tls_client = NewClient("https://" + silent.addr(), kToken);
  // Over HTTPS the silent server never completes a handshake, so the TLS handshake limit fires
  // before the header limit.
  EXPECT_NE(tls_client->Events.Create({}).Err.Message().find("net/http: TLS handshake timeout"),
            std::string::npos);

  // Headers at once, then the body stalls past the overall limit.
  RawServer stalling([](int fd) {
    ReadHead(fd);
    // Headers and 4 of 10 body bytes arrive at once. Only the 600 ms overall request limit can end
    // the wait.
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"a\"");
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  });
  auto slow = NewClient("http://" + stalling.addr(), kToken);
  const auto t0 = std::chrono::steady_clock::now();
  const ConfigResult r = slow->Agents.GetConfig(3, "qv-es-query");
  // A generous bound showing the overall limit actually cut the read short.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_NE(r.Err.Message().find("Client.Timeout exceeded while reading body"), std::string::npos)
      << r.Err.Message();
  const std::string all = logs.All();
  // A timed-out request is cancelled with a warning naming the pid and URI, and a second line
  // confirms the cancellation.
  EXPECT_NE(all.find("[WARN] pid[" + std::to_string(::getpid()) +
                     "] Cancelling request with uri \"/v2/hosts/3/agents/qv-es-query/config\""),
            std::string::npos)
      << all;
  EXPECT_NE(
      all.find("Request with uri \"/v2/hosts/3/agents/qv-es-query/config\" successfully cancelled after "),
      std::string::npos);
}

// Runs successes, logged payloads, HTTP errors, a redirect, a refused dial and a header timeout.
// The token must appear in no log line and no error message.
TEST_F(ClientTest, TokenNeverLoggedNorInErrors) {
  NetLimits limits;
  limits.response_header = std::chrono::milliseconds(200);
  api::testing::SetLimits(limits);
  ASSERT_TRUE(NetSetup("", false, false).IsNil());
  LogCapture logs;
  client_->SetLogger(LogWarnings());
  // The 500 body contains the word Bearer, so error text that quotes the answer still differs from
  // the token.
  server_->Routes({{"/v2/events", {{"status", 500}, {"body", {{"token", "Bearer"}}}}},
                   {"/v2/queries", {{"status", 302}, {"headers", {{"Location", "/x"}}}}}});
  std::vector<std::string> errors;
  auto note = [&](const ApiResult& r) { errors.push_back(r.Err.Message()); };
  note(client_->Agents.CheckIn(7, "qv-es-query", 1, "v", 0, "", 0, {}));
  note(client_->Agents.GetConfig(7, "qv-es-query"));
  note(client_->Events.Create({}));
  note(client_->Queries.BulkCreate({}));
  note(NewClient("https://127.0.0.1:1", kToken)->Events.Create({}));
  RawServer silent([](int fd) {
    ReadHead(fd);
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  });
  note(NewClient("http://" + silent.addr(), kToken)->Events.Create({}));

  const std::string all = logs.All();
  // Checks that logging was active, so the missing token is a real result.
  EXPECT_NE(all.find("unexpected payload"), std::string::npos) << all;  // the run did log
  // The failed dial is logged at debug level with its parameters, yet without credentials.
  EXPECT_NE(all.find("[DEBUG] pid[" + std::to_string(::getpid()) +
                     "] Dial(true, tcp, 127.0.0.1:1, 30s, 0s) failed: "
                     "dial tcp 127.0.0.1:1: connect: connection refused"),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find(kToken), std::string::npos) << all;
  for (const std::string& e : errors) EXPECT_EQ(e.find(kToken), std::string::npos) << e;
}

// One client shared by four threads. All 20 requests must succeed and each must be counted once.
TEST_F(ClientTest, ConcurrentRequestsAreCounted) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (!client_->Events.Create({}).ok()) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(client_->GetStats().Requests, static_cast<std::uint64_t>(kThreads * kEach));
  // After the burst, the shared default transport must hold at least one idle connection for
  // reuse.
  EXPECT_GE(DefaultTransport()->IdleConnections(), 1u);  // connections are kept for reuse
}

}  // namespace
}  // namespace qv::api
