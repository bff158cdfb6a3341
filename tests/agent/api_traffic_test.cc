/*
 * Runs GetApiTraffic on its own task against a test service and drives it one tick at a time
 * through a channel. Each sample it sends is checked: the agent's running API totals on every
 * tick, and the all-agents growth points only when something changed. The test also expects one OK
 * state per tick.
 */
#include "agent/api_traffic.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/task.h"
#include "service.h"

namespace qv::agent {
namespace {

using namespace std::chrono_literals;

// Records the state changes a task reports.
class RecordingState final : public State {
 public:
  // Both CondOk(false) and Error record "Error", so Changes() shows the outcome but not which call
  // reported it.
  void CondOk(bool ok) override { add(ok ? "OK" : "Error"); }
  void Error(const std::string&) override { add("Error"); }
  void Exit(bool) override { add("Exited"); }
  std::string Get() const override {
    std::lock_guard lock(mu_);
    return changes_.empty() ? "" : changes_.back();
  }
  std::string Name() const override { return std::string(kApiTrafficComponent); }
  void Ok() override { add("OK"); }
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(const std::string&) override { add("Unfinished"); }
  void Warn(const std::string&) override { add("Warn"); }

  std::vector<std::string> Changes() const {
    std::lock_guard lock(mu_);
    return changes_;
  }

 private:
  void add(const std::string& s) {
    std::lock_guard lock(mu_);
    changes_.push_back(s);
  }
  mutable std::mutex mu_;
  std::vector<std::string> changes_;
};

// The points of a sample as name -> (value, type).
std::map<std::string, std::pair<double, char>> points(const telemetry::Sample& s) {
  std::map<std::string, std::pair<double, char>> out;
  // Keyed by name, so the comparison ignores point order, and a repeated name keeps its last
  // point.
  for (const auto& [name, p] : s.Points) out[name] = {p.Value, p.Type};
  return out;
}

telemetry::TickTime at(std::int64_t unix_seconds) {
  // The quarter second past the whole second must not show in the sample's Unix() seconds.
  return telemetry::TickTime(std::chrono::seconds(unix_seconds) + 250ms);
}

TEST(GetApiTraffic, ReportsTheTotalsAndTheirGrowthOnEveryTick) {
  testing::Service service;
  api::Client& client = service.client();
  api::Event event;
  event.Type = "test";
  ASSERT_TRUE(client.Events.Create(event).ok());
  ASSERT_TRUE(client.Events.Create(event).ok());
  // Two event creations and this check-in make the three requests the first tick must report.
  ASSERT_TRUE(client.Agents.CheckIn(7, "qv-es-query", 1, "1.8.283", 1, "sha", 2, {}).ok());

  auto ticks = MakeChan<telemetry::TickTime>(1);
  auto stats = MakeChan<telemetry::Sample>(telemetry::kSampleQueueCapacity);
  RecordingState state;
  std::shared_ptr<Signal> done =
      Go("GetApiTraffic", [&] { GetApiTraffic(*stats, 42, "qv-es-query", *ticks, state); });

  // First tick: the totals, and all of them as growth since the start.
  const api::Stats first = api::GetStats();
  ASSERT_EQ(first.Requests, 3u);
  ASSERT_GT(first.BytesByEndpoint.at("events"), 0u);
  ASSERT_GT(first.BytesByEndpoint.at("hosts"), 0u);
  // Stats are read before the tick and no request runs in between, so the expected numbers match
  // what GetApiTraffic sees.
  ticks->Send(at(1700000000));
  telemetry::Sample s1 = *stats->Recv();
  EXPECT_EQ(s1.Host, 42u);
  EXPECT_EQ(s1.Timestamp.Unix(), 1700000000u);
  using P = std::pair<double, char>;
  // The per-agent totals are typed 'd' and the all-agents growth 'c'. On the first tick the growth
  // equals the totals because nothing was counted before.
  const std::map<std::string, P> want1 = {
      {"agents.qv_es_query.api.total.req_count", {3, 'd'}},
      {"agents.qv_es_query.api.total.bytes_sent", {static_cast<double>(first.Bytes), 'd'}},
      {"agents.all.api.total.req_count", {3, 'c'}},
      {"agents.all.api.total.bytes_sent", {static_cast<double>(first.Bytes), 'c'}},
      {"agents.qv_es_query.api.events.bytes_sent",
       {static_cast<double>(first.BytesByEndpoint.at("events")), 'd'}},
      {"agents.qv_es_query.api.hosts.bytes_sent",
       {static_cast<double>(first.BytesByEndpoint.at("hosts")), 'd'}},
  };
  EXPECT_EQ(points(s1), want1);

  // No request in between: the totals again, no growth points.
  ticks->Send(at(1700000001));
  telemetry::Sample s2 = *stats->Recv();
  // With no new request the growth points are left out, while the per-agent totals repeat.
  std::map<std::string, P> want2 = want1;
  want2.erase("agents.all.api.total.req_count");
  want2.erase("agents.all.api.total.bytes_sent");
  EXPECT_EQ(points(s2), want2);
  EXPECT_EQ(s2.Timestamp.Unix(), 1700000001u);

  // One more request: growth by exactly that request.
  ASSERT_TRUE(client.Events.Create(event).ok());
  const api::Stats third = api::GetStats();
  ticks->Send(at(1700000002));
  const auto p3 = points(*stats->Recv());
  EXPECT_EQ(p3.at("agents.all.api.total.req_count"), P(1, 'c'));
  // Growth is the difference from the last tick's totals: one request and that request's bytes.
  EXPECT_EQ(p3.at("agents.all.api.total.bytes_sent"), P(static_cast<double>(third.Bytes - first.Bytes), 'c'));
  EXPECT_EQ(p3.at("agents.qv_es_query.api.total.req_count"), P(4, 'd'));

  // Closing the tick channel ends GetApiTraffic; after Wait the test expects exactly one OK per
  // tick and no other state.
  ticks->Close();
  done->Wait();
  EXPECT_EQ(state.Changes(), (std::vector<std::string>{"OK", "OK", "OK"}));
}

}  // namespace
}  // namespace qv::agent
