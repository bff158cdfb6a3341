// The built agent capturing live on lo with es-decode while the official Node.js client
// (tools/es-sim/client.js) drives our Elasticsearch-shaped server (tools/es-sim/server.js): what the
// agent reports to a real aggregator receiver and the API server must agree with the client's record
// of what it sent and got. The expectations are worked out here from the record's JSON.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/peers.h"
#include "e2e/agent_process.h"
#include "e2e/aggregator_receiver.h"
#include "e2e/es_sim.h"
#include "support/json_shape.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;

using qv::testing::JsonShape;

// The digest of a search-like request on one index ("POST /{index}/_search?q=? {shape}"), or empty for
// the other requests.
std::string ExpectedSearchDigest(const Json& r) {
  const std::string path = r["path"];
  const std::string endpoint = Endpoint(r);
  if (!IsSearchLike(endpoint) || path.find('/', 1) != path.rfind('/') || path[1] == '_') return {};
  std::string digest = r["method"].get<std::string>() + " /{index}/" + endpoint;
  std::istringstream params(r["query"].get<std::string>());
  bool first = true;
  for (std::string p; std::getline(params, p, '&'); first = false) {
    const std::size_t eq = p.find('=');
    digest += (first ? "?" : "&") + p.substr(0, eq) + (eq == std::string::npos ? "" : "=?");
  }
  const std::string body = r["body"];
  return body.empty() ? digest : digest + " " + JsonShape(Json::parse(body));
}

// ---- What the agent reported.

struct Reported {
  double exchanges = 0;                   // host.totals.queries.tput over all seconds
  double errors = 0;                      // host.totals.queries.errors.tput over all seconds
  std::map<std::string, double> byCode;   // host.totals.queries.errors.<code>.tput over all seconds
  std::map<std::string, double> byQuery;  // host.queries.<action>.<id>.tput by id, over all seconds
  std::map<std::string, double> totals;   // the last value of each es_decode running total
};

Reported Tally(const std::vector<AggregatorPoint>& points) {
  constexpr std::string_view kErrors = "host.totals.queries.errors.";
  constexpr std::string_view kDecode = "agents.qv_es_query.es_decode.";
  Reported r;
  for (const AggregatorPoint& p : points) {
    const std::string& n = p.name;
    if (n == "host.totals.queries.tput") {
      r.exchanges += p.value;
    } else if (n == "host.totals.queries.errors.tput") {
      r.errors += p.value;
    } else if (n.starts_with(kErrors) && n.ends_with(".tput")) {
      const std::string code = n.substr(kErrors.size(), n.size() - kErrors.size() - 5);
      if (code != "es" && !code.starts_with("es.")) r.byCode[code] += p.value;  // the per-type copies
    } else if (n.starts_with("host.queries.") && n.ends_with(".tput") &&
               std::count(n.begin(), n.end(), '.') == 4) {
      const std::size_t id = n.rfind('.', n.size() - 6) + 1;
      r.byQuery[n.substr(id, n.size() - 5 - id)] += p.value;
    } else if (n.starts_with(kDecode)) {
      r.totals[n.substr(kDecode.size())] = p.value;
    }
  }
  return r;
}

// The digests the API server received, by query id as 16 hexadecimal digits.
std::map<std::string, std::string> DigestsAtTheApi(const api::testing::ApiServer& api) {
  std::map<std::string, std::string> out;
  for (const nlohmann::json& r : api.Requests()) {
    if (r["method"] != "PUT" || r["path"] != "/v2/queries" || !r.contains("body")) continue;
    for (const nlohmann::json& q : nlohmann::json::parse(r["body"].get<std::string>())) {
      const std::uint64_t id =
          q["id"].is_string() ? std::stoull(q["id"].get<std::string>()) : q["id"].get<std::uint64_t>();
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(id));
      out[hex] = q["digest"];
    }
  }
  return out;
}

TEST(AgentEsClientTest, EveryExchangeOfTheRealClientIsReportedLiveAsItsRecordSays) {
  if (::geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  if (!OnPath("node")) GTEST_SKIP() << "node is missing: run scripts/install-deps";
  const std::string sim = SourceDir() + "/tools/es-sim";
  if (const std::string why = InstallClient(sim); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(std::filesystem::exists(AgentBinary())) << AgentBinary();
  api::testing::TempDir dir;

  ChildProcess server({"node", sim + "/server.js", "0"}, kNodeEnv);
  const std::optional<std::size_t> listening = server.WaitFor("listening ", 20s);
  ASSERT_TRUE(listening) << server.Output();
  const std::optional<std::size_t> eol = server.WaitFor("\n", 5s, *listening);
  ASSERT_TRUE(eol) << server.Output();
  const std::string port = server.Output().substr(*listening, *eol - 1 - *listening);

  AggregatorReceiver aggregator;
  ASSERT_NE(aggregator.Port(), 0);
  api::testing::ApiServer api;
  AgentProcess agent(
      {"--host-id=11", "--log-type=stderr", "--log-level=4", "--es-decode", "--capture-device=lo",
       "--binding=127.0.0.1:" + port, "--aggr-uri=" + aggregator.Address(), "--api-uri=" + api.url(),
       "--run-dir=" + dir.path() + "/run"},
      std::nullopt, {"SSL_CERT_FILE=" + api::testing::Certs::Get().ca});
  ASSERT_TRUE(agent.Started());
  // The filter goes onto an active handle: from this line on the kernel keeps what the client sends.
  ASSERT_TRUE(agent.WaitFor("Applying filter", 30s)) << agent.Output();

  const std::string recordFile = dir.path() + "/record.json";
  ChildProcess client({"node", sim + "/client.js", port, recordFile}, kNodeEnv);
  const std::optional<int> clientStatus = client.Finish(30s);
  ASSERT_TRUE(clientStatus && WIFEXITED(*clientStatus) && WEXITSTATUS(*clientStatus) == 0) << client.Output();
  const Json record = Json::parse(api::testing::ReadFile(recordFile));
  const Json& requests = record["requests"];
  ASSERT_GE(requests.size(), 10u);
  const auto n = static_cast<double>(requests.size());

  // Once every exchange is counted, two more seconds of samples: the rest of that second's points, sent
  // by other sampling tasks or in further packets, are in by then.
  std::vector<AggregatorPoint> points;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  double counted = 0;
  std::optional<std::uint32_t> countedAt;
  std::uint32_t latest = 0;
  for (std::size_t seen = 0;
       !(countedAt && latest >= *countedAt + 2) && aggregator.Receive(points, deadline);) {
    for (; seen < points.size(); ++seen) {
      const AggregatorPoint& p = points[seen];
      latest = std::max(latest, p.ts);
      if (p.name == "host.totals.queries.tput") counted += p.value;
      if (!countedAt && counted >= n) countedAt = p.ts;
    }
  }

  ASSERT_EQ(::kill(agent.Pid(), SIGTERM), 0);
  const std::optional<int> status = agent.Finish(30s);
  ASSERT_TRUE(status && WIFEXITED(*status)) << agent.Output();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << agent.Output();
  EXPECT_NE(agent.Output().find("exiting on terminated [event:sent]"), std::string::npos) << agent.Output();
  ASSERT_EQ(::kill(server.Pid(), SIGTERM), 0);
  EXPECT_TRUE(server.Finish(10s)) << server.Output();

  // Every exchange is counted once, with the errors the client got, and none was lost to the capture.
  const Reported reported = Tally(points);
  EXPECT_EQ(reported.exchanges, n) << agent.Output();
  std::map<std::string, double> errors;
  double erred = 0;
  for (const Json& r : requests) {
    if (const std::string code = ExpectedError(r); !code.empty()) {
      errors[code] += 1;
      erred += 1;
    }
  }
  EXPECT_EQ(reported.byCode, errors);
  EXPECT_EQ(reported.errors, erred);
  const auto total = [&](const std::string& name) {
    const auto it = reported.totals.find(name);
    return it == reported.totals.end() ? std::nullopt : std::optional<double>(it->second);
  };
  EXPECT_EQ(total("exchanges_decoded.tput"), n);
  for (const char* lost : {"exchanges_lost.tput", "exchanges_lost_gap.tput", "bytes_uncaptured.tput",
                           "messages_unparseable.tput", "events_dropped.tput"}) {
    EXPECT_EQ(total(lost), 0.0) << lost;
  }

  // Every query family the aggregator counts has its digest at the API, the families hold every
  // exchange, and requests that differ only in values count in the family of their shared shape.
  const std::map<std::string, std::string> digests = DigestsAtTheApi(api);
  double inFamilies = 0;
  for (const auto& [id, count] : reported.byQuery) {
    EXPECT_TRUE(digests.count(id)) << "no digest at the API for the family " << id;
    inFamilies += count;
  }
  EXPECT_EQ(inFamilies, n);
  std::map<std::string, double> searches;
  for (const Json& r : requests) {
    if (const std::string digest = ExpectedSearchDigest(r); !digest.empty()) searches[digest] += 1;
  }
  ASSERT_FALSE(searches.empty());
  EXPECT_LT(searches.size(),
            static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const Json& r) {
              return !ExpectedSearchDigest(r).empty();
            })));
  for (const auto& [digest, count] : searches) {
    std::string id;
    for (const auto& [i, d] : digests) {
      if (d == digest) id = i;
    }
    ASSERT_FALSE(id.empty()) << "no digest at the API reads " << digest;
    EXPECT_EQ(reported.byQuery.count(id) ? reported.byQuery.at(id) : 0, count) << digest;
  }
}

}  // namespace
}  // namespace qv::e2e
