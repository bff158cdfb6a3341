/*
 * Tests that a Sample stamps every observation with its host and time, and that
 * ObservationBuffer::Fill appends an agent point to each non-empty sample. flatten turns
 * observations into a name-to-(value, type) map, so each case compares as a single map.
 */
#include "telemetry/sample.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>

#include "telemetry/sender.h"

namespace qv::telemetry {
namespace {

using Flat = std::map<std::string, std::tuple<double, char>>;

Flat flatten(std::span<const Observation> obs, std::uint64_t host, std::uint32_t ts) {
  Flat out;
  for (const auto& o : obs) {
    EXPECT_EQ(o.Host, host);
    EXPECT_EQ(o.Timestamp.Unix(), ts);
    EXPECT_EQ(o.Rate, 0);
    // emplace fails on a repeated name, so a duplicate observation fails the test instead of being
    // silently merged.
    EXPECT_TRUE(out.emplace(o.Name, std::tuple(o.Value, o.Type)).second) << "twice: " << o.Name;
  }
  return out;
}

TEST(SampleTest, ObservationsCarryTheSampleHostAndTime) {
  Sample s{42, host::Ts(1609459200), {}};
  s.Set("a", 1, kTypeGauge);
  s.Set("b", 2, kTypeCount);
  s.Set("a", 3, kTypeTotal);  // replaces
  EXPECT_EQ(s.Points.at("a").Name, "a");
  EXPECT_EQ(flatten(s.GetObservations(), 42, 1609459200), (Flat{{"a", {3, 'd'}}, {"b", {2, 'c'}}}));
}

TEST(SampleTest, TheAgentPointJoinsEveryNonEmptySample) {
  const AgentPoint agent("QV-ES-Query");
  // The given name is lowercased, with dashes made underscores, and wrapped in a fixed prefix and
  // suffix.
  EXPECT_EQ(agent.Name(), "agents.qv_es_query.metrics_sent.count");
  const AgentPoint none("");
  EXPECT_FALSE(none.Enabled());

  struct Case {
    std::string name;
    Flat points;
    const AgentPoint* agent;
    Flat want;
  } cases[] = {
      {"three points",
       {{"a", {1, 'g'}}, {"b", {2, 'd'}}, {"c", {3, 't'}}},
       &agent,
       {{"a", {1, 'g'}}, {"b", {2, 'd'}}, {"c", {3, 't'}}, {agent.Name(), {3, 'c'}}}},
      {"no points", {}, &agent, {}},
      {"no agent name", {{"a", {1, 'g'}}}, &none, {{"a", {1, 'g'}}}},
      // A producer's point of the same name is replaced, as a map assignment would.
      {"same name",
       {{"a", {1, 'g'}}, {agent.Name(), {9, 'g'}}},
       &agent,
       {{"a", {1, 'g'}}, {agent.Name(), {2, 'c'}}}},
  };
  ObservationBuffer buf;  // reused across the cases, as a sender does
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s{7, host::Ts(99), {}};
    for (const auto& [name, p] : c.points) s.Set(name, std::get<0>(p), std::get<1>(p));
    SenderStats stats;
    // The agent point's value counts the points the producer set, e.g. 3 for three points.
    buf.Fill(s, *c.agent, stats);
    EXPECT_EQ(flatten(buf.View(), 7, 99), c.want);
    // The count includes the agent point: three points give 4, while a clashing name gives 2.
    EXPECT_EQ(c.agent->ObservationsOf(s), c.want.size());
  }
}

}  // namespace
}  // namespace qv::telemetry
