/*
 * Tests the feature-status registry: how reports change a feature's stored state, severity,
 * explanation, timestamps and attributes, how check-in states are mirrored onto a feature, and
 * when the send loop publishes. Reports go through the Feature handles returned by
 * Registry::Register, and each test reads the result back through Registry::Lookup, with time
 * taken from a FakeClock that starts at kT0. The publishing tests run Registry::SendLoop on its
 * own thread, driven by Publisher's ticks, and inspect the ApiSuite server's requests through
 * seen() and since(). RecordingState stands in for a check-in handle so that any state string,
 * known or not, can be delivered to a mirrored feature.
 */
#include "api/features.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "api/checkin.h"
#include "api_suite.h"
#include "base/panic.h"

namespace qv::api::features {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ApiSuite;
using testing::LogCapture;
using SS = ServiceState;
using Sev = ServiceStateSeverity;

// 2021-01-01 00:00:00 UTC: the fake clock's default start.
constexpr std::uint32_t kT0 = 1609459200;

// Runs fn and returns the Panic's message, or "no panic" if fn returns normally. Any other
// exception passes through to the test.
std::string panicText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Panic& p) {
    return p.what();
  }
  return "no panic";
}

// A check-in handle that only keeps the callback, so a test can hand it any state name.
class RecordingState final : public State {
 public:
  void CondOk(bool) override {}
  void Error(const std::string&) override {}
  void Exit(bool) override {}
  std::string Get() const override { return {}; }
  std::string Name() const override { return "recording"; }
  void Ok() override {}
  void Subscribe(std::function<void(const std::string&)> cb) override { cb_ = std::move(cb); }
  void Unfinished(const std::string&) override {}
  void Warn(const std::string&) override {}

  // Calls the callback kept by Subscribe, as a real handle would on a state change. It needs
  // Subscribe (through MirrorCheckin) to have run first, since cb_ starts empty.
  void Deliver(const std::string& state) const { cb_(state); }

 private:
  std::function<void(const std::string&)> cb_;
};

TEST(Features, NamesAndDefaultSeverities) {
  struct Case {
    int value;
    const char* name;
    const char* severity;
  };
  const Case cases[] = {
      {0, "?", "info"},
      {1, "Uninitialized", "info"},
      {2, "Unsupported", "info"},
      {3, "Disabled", "info"},
      {4, "Initializing", "info"},
      {5, "Cancelled", "info"},
      {6, "Ok", "info"},
      {7, "SetupRequired", "warn"},
      {8, "TemporaryFailure", "warn"},
      {9, "Failed", "error"},
      {10, "?", "info"},
  };
  // Values 0 and 10 lie outside the named states: both print "?" and still get the info severity.
  for (const Case& c : cases) {
    EXPECT_EQ(String(static_cast<SS>(c.value)), c.name);
    EXPECT_EQ(String(DefaultSeverity(static_cast<SS>(c.value))), c.severity) << c.value;
  }
  // Severities 0 and 4 lie outside the named ones and print "?".
  const char* severities[] = {"?", "info", "warn", "error", "?"};
  for (int v = 0; v < 5; ++v) EXPECT_EQ(String(static_cast<Sev>(v)), severities[v]);
}

TEST(Features, ReportingRules) {
  FakeClock clock;
  Registry reg(clock);
  std::shared_ptr<Feature> f = reg.Register("Query Metrics", "On-host query metrics");
  auto status = [&] { return *reg.Lookup("Query Metrics"); };
  EXPECT_EQ(status().State, SS::kUninitialized);
  EXPECT_EQ(status().Description, "On-host query metrics");
  // Registering alone already counts as a change still to be published.
  EXPECT_TRUE(reg.Changed());

  // The default severity; a new explanation with the same state and severity is not stored.
  f->SetStateExtra(SS::kFailed, Sev::kUnspecified, "");
  // kUnspecified takes the state's default severity, here error for Failed.
  EXPECT_EQ(status().Severity, Sev::kError);
  f->SetStateExtra(SS::kTemporaryFailure, Sev::kUnspecified, "b");
  clock.Advance(5s);
  // The same state and severity with a new explanation keeps "b" and the starting time kT0, but
  // moves StateLastTs to kT0 + 5 and still counts as a report, so the three calls give
  // TotalReports 3.
  f->SetStateExtra(SS::kTemporaryFailure, Sev::kUnspecified, "a");
  EXPECT_EQ(status().StateExtra, "b");
  EXPECT_EQ(status().Severity, Sev::kWarn);
  EXPECT_EQ(status().StateStartingTs.Unix(), kT0);
  EXPECT_EQ(status().StateLastTs.Unix(), kT0 + 5);
  EXPECT_EQ(status().TotalReports, 3u);
  // A new severity is a change, and takes the new explanation with it.
  f->SetStateExtra(SS::kTemporaryFailure, Sev::kError, "a");
  EXPECT_EQ(status().StateExtra, "a");
  // The starting time moves to the report that changed the severity, kT0 + 5.
  EXPECT_EQ(status().StateStartingTs.Unix(), kT0 + 5);
  // Ok never keeps an explanation.
  f->SetStateExtra(SS::kOk, Sev::kUnspecified, "why");
  EXPECT_EQ(status().State, SS::kOk);
  EXPECT_EQ(status().StateExtra, "");

  // The Ok replacement.
  f->OverrideOkState(SS::kSetupRequired, Sev::kUnspecified, "x");
  // OverrideOkState stores a replacement and reports nothing. The state stays Ok until the next
  // SetState(kOk).
  EXPECT_EQ(status().State, SS::kOk);  // overriding reports nothing
  f->SetState(SS::kOk);
  EXPECT_EQ(status().State, SS::kSetupRequired);
  EXPECT_EQ(status().Severity, Sev::kWarn);
  EXPECT_EQ(status().StateExtra, "x");
  // kUninitialized as the replacement removes the override, so the next Ok report is stored as Ok.
  f->OverrideOkState(SS::kUninitialized, Sev::kUnspecified, "");
  f->SetState(SS::kOk);
  EXPECT_EQ(status().State, SS::kOk);

  // Conditional reports.
  f->SetStateIf(SS::kDisabled, SS::kFailed, Sev::kUnspecified, "");
  EXPECT_EQ(status().State, SS::kOk);
  f->SetStateIf(SS::kOk, SS::kDisabled, Sev::kUnspecified, "");
  EXPECT_EQ(status().State, SS::kDisabled);
  f->SetStateIfNot(SS::kDisabled, SS::kFailed, Sev::kUnspecified, "");
  EXPECT_EQ(status().State, SS::kDisabled);
  f->SetStateIfNot(SS::kOk, SS::kCancelled, Sev::kInfo, "");
  EXPECT_EQ(status().State, SS::kCancelled);
  // The count is 9 because unmet conditional reports and overrides add nothing: 3 from the first
  // calls, 2 more SetStateExtra, 2 SetState(kOk), and the 2 conditional reports whose condition
  // held.
  EXPECT_EQ(status().TotalReports, 9u);

  // Programming errors.
  EXPECT_EQ(panicText([&] { f->SetState(SS::kUninitialized); }), "invalid state");
  EXPECT_EQ(panicText([&] { f->SetState(static_cast<SS>(10)); }), "invalid state");
  EXPECT_EQ(panicText([&] { f->SetStateExtra(SS::kOk, static_cast<Sev>(4), ""); }), "invalid state");
  EXPECT_EQ(panicText([&] { f->SetStateIf(SS::kOk, SS::kUninitialized, Sev::kInfo, ""); }), "invalid state");
  EXPECT_EQ(panicText([&] { f->OverrideOkState(static_cast<SS>(0), Sev::kInfo, ""); }), "invalid state");
  EXPECT_EQ(panicText([&] { f->OverrideOkState(SS::kOk, static_cast<Sev>(4), ""); }), "invalid state");
  EXPECT_EQ(panicText([&] { f->SetAttribute("", "v"); }), "blank attributes not allowed");
  // None of the panicking calls stored anything or counted as a report.
  EXPECT_EQ(status().State, SS::kCancelled);
  EXPECT_EQ(status().TotalReports, 9u);
}

TEST(Features, Attributes) {
  FakeClock clock;
  Registry reg(clock);
  std::shared_ptr<Feature> f = reg.Register("Query Samples", "Query samples");
  EXPECT_FALSE(reg.Lookup("Query Samples")->Attributes.has_value());
  // The first attribute creates the map, even with an empty value.
  clock.Advance(1s);
  // The map comes into being even for an empty value, and that counts as a change, which moves
  // StateLastTs to kT0 + 1.
  f->SetAttribute("mode", "");
  EXPECT_EQ(reg.Lookup("Query Samples")->Attributes, (std::map<std::string, std::string>{{"mode", ""}}));
  EXPECT_EQ(reg.Lookup("Query Samples")->StateLastTs.Unix(), kT0 + 1);
  // Once there are attributes, an absent key holds the empty value already.
  clock.Advance(1s);
  // With the clock at kT0 + 2, setting an absent key or a present key to the value it holds
  // changes nothing: the map holds only "mode" and StateLastTs stays at kT0 + 1.
  f->SetAttribute("other", "");
  f->SetAttribute("mode", "");
  EXPECT_EQ(reg.Lookup("Query Samples")->Attributes, (std::map<std::string, std::string>{{"mode", ""}}));
  EXPECT_EQ(reg.Lookup("Query Samples")->StateLastTs.Unix(), kT0 + 1);
  f->SetAttribute("mode", "full");
  EXPECT_EQ(reg.Lookup("Query Samples")->Attributes, (std::map<std::string, std::string>{{"mode", "full"}}));
  EXPECT_EQ(reg.Lookup("Query Samples")->StateLastTs.Unix(), kT0 + 2);

  // Registering the name again replaces the feature.
  reg.Register("Query Samples", "again");
  EXPECT_EQ(reg.Lookup("Query Samples")->Description, "again");
  EXPECT_FALSE(reg.Lookup("Query Samples")->Attributes.has_value());
}

TEST(Features, MirrorCheckinMapsEveryState) {
  struct Case {
    const char* checkin;
    SS state;
    const char* extra;
  };
  const Case cases[] = {
      {kStateStarted, SS::kInitializing, ""},
      {kStateOK, SS::kOk, ""},
      {kStateWarn, SS::kTemporaryFailure, ""},
      {kStateError, SS::kTemporaryFailure, ""},
      {kStateTimeout, SS::kTemporaryFailure, "timeout"},
      {kStateUnfinished, SS::kTemporaryFailure, "incorrect or missing db credentials"},
      {kStateExitedOK, SS::kCancelled, ""},
      {kStateExitedWarn, SS::kFailed, ""},
      {kStateExited, SS::kFailed, ""},
  };
  FakeClock clock;
  for (const Case& c : cases) {
    // A fresh registry for each case, so every mapping starts from Uninitialized and is not
    // affected by the case before.
    Registry reg(clock);
    std::shared_ptr<Feature> f = reg.Register("Query Metrics", "d");
    RecordingState pcap;
    f->MirrorCheckin(pcap);
    pcap.Deliver(c.checkin);
    const FeatureStatus s = *reg.Lookup("Query Metrics");
    EXPECT_EQ(s.State, c.state) << c.checkin;
    // No mapping sets a severity: each mapped state gets its default.
    EXPECT_EQ(s.Severity, DefaultSeverity(c.state)) << c.checkin;
    EXPECT_EQ(s.StateExtra, c.extra) << c.checkin;
  }

  Registry reg(clock);
  std::shared_ptr<Feature> f = reg.Register("Query Metrics", "d");
  RecordingState pcap;
  f->MirrorCheckin(pcap);
  // Ok is delivered first so that the unknown state below can be seen to leave the stored state as
  // it was.
  pcap.Deliver(kStateOK);
  LogCapture logs;
  pcap.Deliver("Bogus");
  EXPECT_EQ(reg.Lookup("Query Metrics")->State, SS::kOk);
  // The warning line carries the process id, so the expected text is built with getpid().
  EXPECT_NE(logs.All().find("[WARN] pid[" + std::to_string(::getpid()) +
                            "] MirrorCheckin: unknown checkin state Bogus"),
            std::string::npos)
      << logs.All();

  // Through a real check-in handle.
  checkin::Registry checkins(clock);
  std::shared_ptr<State> real = checkins.Start("Pcap");
  f->MirrorCheckin(*real);
  // The message given to Unfinished is not kept. The feature gets the fixed credentials
  // explanation instead.
  real->Unfinished("no password");
  EXPECT_EQ(reg.Lookup("Query Metrics")->StateExtra, "incorrect or missing db credentials");
  real->Ok();
  EXPECT_EQ(reg.Lookup("Query Metrics")->State, SS::kOk);
  // After Ok, Exit(false) leaves the feature Cancelled.
  real->Exit(false);
  EXPECT_EQ(reg.Lookup("Query Metrics")->State, SS::kCancelled);
}

// Drives a publishing loop with ticks on a fake clock. Every tick is followed by one from long ago,
// which the loop always skips: once it is taken, the loop is done with the real tick.
class Publisher {
 public:
  Publisher(FakeClock& clock, Registry& reg, AgentsService& api) : clock_(clock) {
    // The agent name and host id 7 given here are the ones published() expects in the request
    // path. The thread borrows reg and api by reference, so both must outlive this Publisher.
    loop_ = std::thread([&reg, &api, this] { reg.SendLoop("qv-es-query", 7, api, *ticks_); });
  }
  ~Publisher() {
    // The channel is closed before the join because the loop thread is reading from it, and the
    // join waits for that thread to end.
    ticks_->Close();
    loop_.join();
  }
  // Ticks every second after the last one sent, up to and including kT0 + `second`.
  void TickTo(std::uint32_t second) {
    // The first call always sends a tick at the current time, even if the clock is already past
    // the target. Each later tick first advances the clock by 1 s. For example, a first TickTo(14)
    // sends ticks at kT0 through kT0 + 14, which is 15 ticks.
    while (!ticked_ || host::Ts::Now(clock_).Unix() < kT0 + second) {
      if (ticked_) clock_.Advance(1s);
      ticks_->Send(clock_.Now());
      ticks_->Send(Clock::WallTime{});
      ticked_ = true;
    }
  }

 private:
  FakeClock& clock_;
  bool ticked_ = false;
  // Zero capacity: the second Send of each pair returning is what the class comment relies on to
  // know the real tick has been handled.
  std::shared_ptr<Chan<Clock::WallTime>> ticks_ = MakeChan<Clock::WallTime>(0);
  std::thread loop_;
};

class FeaturesApiTest : public ApiSuite {
 protected:
  // The features of a publication, by name.
  static json published(const json& request) {
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], "/v2/hosts/7/agents/qv-es-query/features");
    json list = body(request);
    // Sorted by name so that the comparison does not depend on the order in which the registry
    // lists its features.
    std::sort(list.begin(), list.end(), [](const json& a, const json& b) { return a["name"] < b["name"]; });
    return list;
  }
};

TEST_F(FeaturesApiTest, PublishesSoonAfterChangesAndNeverForNothing) {
  FakeClock clock;
  Registry reg(clock);
  std::shared_ptr<Feature> metrics = reg.Register("Query Metrics", "On-host query metrics");
  metrics->SetState(SS::kInitializing);
  std::shared_ptr<Feature> samples = reg.Register("Query Samples", "Query samples");
  samples->SetState(SS::kOk);
  samples->SetAttribute("mode", "full");
  LogCapture logs;
  // Requests are counted from here on, so that counts and since() indexes cover only this test's
  // publications.
  const std::size_t before = seen();
  auto published_count = [&] { return seen() - before; };
  Publisher pub(clock, reg, client_->Agents);

  // The first attempt, 15 s after the loop started, sends everything.
  pub.TickTo(14);
  EXPECT_EQ(published_count(), 0u);
  pub.TickTo(15);
  // Nothing went out at kT0 + 14. The tick at kT0 + 15 made the first attempt.
  ASSERT_EQ(published_count(), 1u);
  const json metrics_initializing = {{"name", "Query Metrics"},
                                     {"description", "On-host query metrics"},
                                     {"state", "Initializing"},
                                     {"severity", "info"},
                                     {"extra", ""},
                                     {"ts", kT0}};
  const json samples_ok = {{"name", "Query Samples"},
                           {"description", "Query samples"},
                           {"state", "Ok"},
                           {"severity", "info"},
                           {"extra", ""},
                           {"attributes", {{"mode", "full"}}},
                           {"ts", kT0}};
  EXPECT_EQ(published(since(before)[0]), json({metrics_initializing, samples_ok}));
  EXPECT_NE(logs.All().find(
                "features.SendLoop: []api.AgentFeature{api.AgentFeature{Name:\"Query Metrics\", "
                "Description:\"On-host query metrics\", State:\"Initializing\", Severity:\"info\", "
                "StateExtra:\"\", "
                "Attributes:map[string]string(nil), Ts:0x5fee6600}, api.AgentFeature{Name:\"Query Samples\", "
                "Description:\"Query samples\", State:\"Ok\", Severity:\"info\", StateExtra:\"\", "
                "Attributes:map[string]string{\"mode\":\"full\"}, Ts:0x5fee6600}}\n"),
            std::string::npos)
      << logs.All();
  // A publication clears the changed flag.
  EXPECT_FALSE(reg.Changed());

  // Nothing changes for a long time: nothing is sent. Reporting the same state again is no change.
  pub.TickTo(100);
  samples->SetState(SS::kOk);
  EXPECT_FALSE(reg.Changed());
  // Repeating Ok at kT0 + 100 moves StateLastTs and raises TotalReports to 2, yet does not set the
  // changed flag.
  EXPECT_EQ(reg.Lookup("Query Samples")->StateLastTs.Unix(), kT0 + 100);
  EXPECT_EQ(reg.Lookup("Query Samples")->TotalReports, 2u);
  pub.TickTo(200);
  EXPECT_EQ(published_count(), 1u);

  // A change noticed while idle is published 3 s after the tick that noticed it; the whole list goes,
  // the log shows the changed feature only.
  metrics->SetState(SS::kOk);
  pub.TickTo(203);
  EXPECT_EQ(published_count(), 1u);
  pub.TickTo(204);
  ASSERT_EQ(published_count(), 2u);
  json metrics_ok = metrics_initializing;
  metrics_ok["state"] = "Ok";
  // The published ts follows StateLastTs: kT0 + 200 for the new state, and kT0 + 100 for samples
  // from the repeated Ok.
  metrics_ok["ts"] = kT0 + 200;
  json samples_later = samples_ok;
  samples_later["ts"] = kT0 + 100;
  EXPECT_EQ(published(since(before)[1]), json({metrics_ok, samples_later}));
  EXPECT_NE(
      logs.All().find("features.SendLoop changed: []api.AgentFeature{api.AgentFeature{Name:\"Query "
                      "Metrics\", Description:\"On-host query metrics\", State:\"Ok\", Severity:\"info\", "
                      "StateExtra:\"\", Attributes:map[string]string(nil), Ts:0x5fee66c8}}\n"),
      std::string::npos)
      << logs.All();

  // A failed publication is repeated with the same content 37 s later, though nothing changed.
  server_->Routes({{"/v2/hosts/7/agents/qv-es-query/features", {{"status", 500}}}});
  pub.TickTo(249);
  // Stamped kT0 + 249 and noticed at kT0 + 250, this is sent at kT0 + 253 and gets the scripted
  // 500. The server still logs it, so it counts as a publication.
  metrics->SetStateExtra(SS::kTemporaryFailure, Sev::kUnspecified, "disk");
  pub.TickTo(253);
  ASSERT_EQ(published_count(), 3u);
  EXPECT_NE(logs.All().find("SendLoop error: HTTP Status Code: 500 Internal Server Error"),
            std::string::npos);
  // Empty routes restore the server's normal answers, so the retry at kT0 + 253 + 37 = kT0 + 290
  // succeeds.
  server_->Routes(json::object());
  pub.TickTo(289);
  EXPECT_EQ(published_count(), 3u);
  pub.TickTo(290);
  ASSERT_EQ(published_count(), 4u);
  EXPECT_EQ(published(since(before)[3]), published(since(before)[2]));
  // Index 0 is Query Metrics, since published() sorts by name.
  EXPECT_EQ(published(since(before)[3])[0]["extra"], "disk");

  // Changes that come back to what was published send nothing.
  pub.TickTo(319);
  metrics->SetState(SS::kOk);
  metrics->SetStateExtra(SS::kTemporaryFailure, Sev::kUnspecified, "disk");
  // Both reports set the changed flag. The loop later finds the list equal to what was last
  // published and sends nothing, but still clears the flag.
  EXPECT_TRUE(reg.Changed());
  pub.TickTo(400);
  EXPECT_EQ(published_count(), 4u);
  EXPECT_FALSE(reg.Changed());
}

// Mirrored check-in states arrive under the check-in handles' locks while the publisher reads and
// publishes the registry.
TEST_F(FeaturesApiTest, MirroredChangesWhilePublishing) {
  FakeClock clock;
  Registry reg(clock);
  checkin::Registry checkins(clock);
  constexpr int kComponents = 4;
  std::vector<std::thread> tasks;
  std::atomic<bool> stop{false};
  for (int i = 0; i < kComponents; ++i) {
    const std::string name = "component" + std::to_string(i);
    std::shared_ptr<Feature> f = reg.Register(name, "mirrors " + name);
    std::shared_ptr<State> h = checkins.Start(name);
    f->MirrorCheckin(*h);
    tasks.emplace_back([h, f, &stop] {
      // Exits the check-in when the task ends, whatever the loop count, so each component's final
      // state comes from an exit.
      StateExit exit(*h);
      for (int n = 0; n < 2000 && !stop.load(); ++n) {
        // Even n reports Warn and odd n reports Ok, while the attribute cycles through five
        // values, so the state and the attribute keep changing during publication.
        n % 2 ? h->Ok() : h->Warn("busy");
        f->SetAttribute("n", std::to_string(n % 5));
      }
    });
  }
  const std::size_t before = seen();
  {
    // The scope ends the publisher, and joins its loop, while the tasks may still be reporting.
    Publisher pub(clock, reg, client_->Agents);
    pub.TickTo(60);
  }
  // Tasks stop early once this is set, then run their StateExit when they return.
  stop = true;
  for (std::thread& t : tasks) t.join();
  EXPECT_GE(seen() - before, 1u);
  for (int i = 0; i < kComponents; ++i) {
    // The last check-in state was Warn or OK, then the exit: ExitedWarn fails the feature, ExitedOK
    // cancels it.
    const FeatureStatus s = *reg.Lookup("component" + std::to_string(i));
    EXPECT_TRUE(s.State == SS::kFailed || s.State == SS::kCancelled) << String(s.State);
  }
}

}  // namespace
}  // namespace qv::api::features
