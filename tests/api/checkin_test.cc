#include "api/checkin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "api_suite.h"
#include "base/panic.h"
#include "host/ts.h"

namespace qv::api::checkin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ApiSuite;
using testing::kSuiteToken;
using testing::LogCapture;

// 2021-01-01 00:00:00 UTC, a whole minute: the fake clock's default start.
constexpr std::uint32_t kT0 = 1609459200;

// Records the states a handle's callback receives (from any thread).
class Seen {
 public:
  std::function<void(const std::string&)> Callback() {
    return [this](const std::string& s) {
      std::lock_guard lock(mu_);
      states_.push_back(s);
    };
  }
  std::vector<std::string> States() const {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> states_;
};

std::string panicText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Panic& p) {
    return p.what();
  }
  return "no panic";
}

std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

TEST(CheckinRegistry, ExitIsMappedByTheStoredState) {
  struct Case {
    std::vector<std::string> before;
    std::string want;
  };
  const Case cases[] = {
      {{}, kStateExitedOK},  // never registered
      {{""}, kStateExitedOK},
      {{kStateStarted}, kStateExitedOK},
      {{kStateStarted, kStateOK}, kStateExitedOK},
      {{kStateExitedOK}, kStateExitedOK},
      {{kStateOK, kStateWarn}, kStateExitedWarn},
      {{kStateExitedWarn}, kStateExitedWarn},
      {{kStateWarn, kStateError}, kStateExited},
      {{kStateUnfinished}, kStateExited},
      {{kStateTimeout}, kStateExited},
      {{kStateError, kStateExited}, kStateExited},  // "Exited" as stored
  };
  FakeClock clock;
  for (const Case& c : cases) {
    Registry reg(clock);
    for (const std::string& s : c.before) reg.Update("sniffer.Run", s, "m");
    clock.Advance(3s);
    EXPECT_EQ(reg.Update("sniffer.Run", kStateExited, "bye"), c.want) << ::testing::PrintToString(c.before);
    const AgentStatus st = reg.Status();
    ASSERT_EQ(st.Tasks.size(), 1u);
    EXPECT_EQ(st.Tasks[0].Name, "sniffer.Run");
    EXPECT_EQ(st.Tasks[0].Status, c.want);
    EXPECT_EQ(st.Tasks[0].Event, "bye");
    EXPECT_EQ(st.Tasks[0].Ts, host::Ts::Now(clock).Unix());
  }
}

TEST(CheckinRegistry, HandleChangesReachTableAndCallback) {
  FakeClock clock;
  Registry reg(clock);
  std::shared_ptr<State> h = reg.Start("SampleMetrics");
  Seen seen;
  h->Subscribe(seen.Callback());
  EXPECT_EQ(h->Name(), "SampleMetrics");
  EXPECT_EQ(h->Get(), kStateStarted);

  h->Ok();
  h->CondOk(false);
  EXPECT_EQ(reg.Status().Tasks[0].Event, "");
  h->CondOk(true);
  h->Unfinished("no credentials");
  h->Error("lost");
  h->Warn("lagging");
  EXPECT_EQ(h->Get(), kStateWarn);
  EXPECT_EQ(reg.Status().Tasks[0].Event, "lagging");
  h->Exit(false);
  EXPECT_EQ(h->Get(), kStateExitedWarn);
  EXPECT_EQ(seen.States(), (std::vector<std::string>{kStateOK, kStateError, kStateOK, kStateUnfinished,
                                                     kStateError, kStateWarn, kStateExitedWarn}));

  // An exited handle refuses every change; the entry stays as it was.
  EXPECT_EQ(panicText([&] { h->Ok(); }), "checkin OK for exited SampleMetrics");
  EXPECT_EQ(panicText([&] { h->Exit(false); }), "checkin Exited for exited SampleMetrics");
  EXPECT_EQ(panicText([&] { h->Error("x"); }), "checkin Error for exited SampleMetrics");
  EXPECT_EQ(h->Get(), kStateExitedWarn);

  // Registering the name again starts over.
  std::shared_ptr<State> again = reg.Start("SampleMetrics");
  EXPECT_EQ(again->Get(), kStateStarted);
  again->Exit(false);
  EXPECT_EQ(again->Get(), kStateExitedOK);
}

TEST(CheckinRegistry, TaskLeavingByFailureEndsExitedAndFailureGoesOn) {
  FakeClock clock;
  Registry reg(clock);
  std::shared_ptr<State> failing = reg.Start("Digests");
  std::shared_ptr<State> clean = reg.Start("Tags");
  Seen seen_failing, seen_clean;
  failing->Subscribe(seen_failing.Callback());
  clean->Subscribe(seen_clean.Callback());

  try {
    StateExit exit(*failing);
    failing->Ok();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  {
    StateExit exit(*clean);
    clean->Ok();
  }
  EXPECT_EQ(seen_failing.States(), (std::vector<std::string>{kStateOK, kStateError, kStateExited}));
  EXPECT_EQ(seen_clean.States(), (std::vector<std::string>{kStateOK, kStateExitedOK}));
}

TEST(CheckinRegistry, SetupTakesShaAfterLastSpace) {
  struct Case {
    const char* build;
    const char* sha;
  };
  const Case cases[] = {
      {"1.2.3 abc123", "abc123"},
      {"qv-es-query 1.8.283 built 2024-01-01 with GNU 12.2.0, commit 0123456789ab", "0123456789ab"},
      {"1.2.3", ""},
      {" abc123", ""},
      {"", ""},
      {"1.2.3 ", ""},
  };
  FakeClock clock;
  clock.Advance(5s);
  for (const Case& c : cases) {
    Registry reg(clock);
    reg.Setup("qv-es-query", "1.8.283", c.build, nullptr);
    const AgentStatus st = reg.Status();
    EXPECT_EQ(st.Sha, c.sha) << c.build;
    EXPECT_EQ(st.Pid, ::getpid());
    EXPECT_EQ(st.Version, "1.8.283");
    EXPECT_EQ(st.Started, kT0 + 5);
  }
}

TEST(CheckinRegistry, TimeLimitMarksEachSilenceOnce) {
  FakeClock clock;
  LogCapture logs;
  Registry reg(clock);
  std::shared_ptr<State> h = reg.StartWithTimeout("slow", 10s);
  Seen seen;
  h->Subscribe(seen.Callback());
  clock.BlockUntilTimers(1);

  // 25 silent seconds: one "Timeout", one warning.
  for (int i = 0; i < 2; ++i) {
    clock.Advance(10s);
    clock.BlockUntilTimers(1);  // the watcher has handled the firing and sleeps again
    EXPECT_EQ(h->Get(), kStateTimeout);
  }
  clock.Advance(5s);
  EXPECT_EQ(seen.States(), std::vector<std::string>{kStateTimeout});
  EXPECT_EQ(count(logs.All(), "checkin timeout for slow"), 1u);

  // A change ends the silence; the watcher waits for the rest of the limit, then marks the next one.
  h->Ok();
  clock.Advance(5s);  // 5 s quiet: sleeps 5 s more
  clock.BlockUntilTimers(1);
  EXPECT_EQ(h->Get(), kStateOK);
  clock.Advance(5s);
  clock.BlockUntilTimers(1);
  EXPECT_EQ(h->Get(), kStateTimeout);
  EXPECT_EQ(seen.States(), (std::vector<std::string>{kStateTimeout, kStateOK, kStateTimeout}));
  // Within a minute of the first warning the second silence is not warned about again.
  EXPECT_EQ(count(logs.All(), "checkin timeout for slow"), 1u);

  h->Exit(false);
  EXPECT_EQ(h->Get(), kStateExited);
  // A watcher whose handle never exits ends with its registry (reg's destructor waits for it).
  reg.StartWithTimeout("forgotten", 10s);
}

TEST(CheckinSchedule, SeedFromTokenAndHost) {
  // The lower 32 bits of the first eight bytes of MD5("<token>:<host>").
  EXPECT_EQ(Schedule(kSuiteToken, 7).Seed(), 3477369513u);
  EXPECT_EQ(Schedule("a", 1).Seed(), 1980051104u);

  // Within one minute, agents of different tokens check in at different seconds; one agent at the same
  // second on every run.
  struct Case {
    const char* token;
    std::uint32_t offset;
  };
  for (const Case& c : {Case{"a", 49}, Case{"b", 27}, Case{"c", 33}, Case{"d", 0}}) {
    for (int run = 0; run < 2; ++run) {
      Schedule s(c.token, 7);
      EXPECT_TRUE(s.Due(0));  // the first tick is always due
      EXPECT_EQ(s.Done(kT0 - 1), kT0 + c.offset) << c.token;
      EXPECT_FALSE(s.Due(kT0 + c.offset - 1));
      EXPECT_TRUE(s.Due(kT0 + c.offset));
    }
  }
  // A check-in made on a whole minute schedules the next one in the following minute, even when its
  // own second of that minute is the first ("d" checks in at second 0).
  Schedule d("d", 7);
  EXPECT_EQ(d.Done(kT0), Schedule("d", 7).Done(kT0 + 59));
  EXPECT_FALSE(d.Due(kT0 + 1));
  EXPECT_GE(d.Done(kT0), kT0 + 60);
}

class CheckinApiTest : public ApiSuite {};

TEST_F(CheckinApiTest, SendReportsStatusAndEveryComponent) {
  FakeClock clock;
  Registry reg(clock);
  reg.Setup("qv-es-query", "1.8.283", "qv-es-query 1.8.283 built today, commit abc123def456", client_);
  std::shared_ptr<State> pcap = reg.Start("Pcap");
  std::shared_ptr<State> metrics = reg.Start("SampleMetrics");
  std::shared_ptr<State> digests = reg.Start("Digests");
  clock.Advance(10s);
  pcap->Ok();
  metrics->Warn("lagging");
  reg.Update("sniffer.Run", kStateStarted, "");
  // A component whose task dies, as under the task guard: the failure goes on to the guard.
  std::thread([&] {
    try {
      StateExit exit(*digests);
      throw std::runtime_error("bad digest");
    } catch (const std::exception&) {
    }
  }).join();
  clock.Advance(20s);

  LogCapture logs;
  const std::size_t before = seen();
  reg.Send(7);
  const std::vector<json> requests = since(before);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/v2/hosts/7/agents/qv-es-query/checkin");
  json sent = body(requests[0]);
  // The tasks travel in no fixed order.
  std::sort(sent["tasks"].begin(), sent["tasks"].end(),
            [](const json& a, const json& b) { return a["name"] < b["name"]; });
  const json want = {
      {"pid", ::getpid()},
      {"version", "1.8.283"},
      {"started", kT0},
      {"sha", "abc123def456"},
      {"ts", kT0 + 30},
      {"tasks",
       {{{"name", "Digests"}, {"status", "Exited"}, {"event", ""}, {"ts", kT0 + 10}},
        {{"name", "Pcap"}, {"status", "OK"}, {"event", ""}, {"ts", kT0 + 10}},
        {{"name", "SampleMetrics"}, {"status", "Warn"}, {"event", "lagging"}, {"ts", kT0 + 10}},
        {{"name", "sniffer.Run"}, {"status", "Started"}, {"event", ""}, {"ts", kT0 + 10}}}}};
  EXPECT_EQ(sent, want);
  EXPECT_NE(logs.All().find("] checkin OK"), std::string::npos) << logs.All();
  EXPECT_EQ(reg.Status().Ts, kT0 + 30);
}

TEST_F(CheckinApiTest, SendFailuresAreLogged) {
  FakeClock clock;
  Registry reg(clock);
  reg.Setup("qv-es-query", "1.8.283", "", client_);
  reg.Start("Pcap");
  struct Case {
    int status;
    std::string log;
  };
  const Case cases[] = {
      {202,
       "[WARN] pid[" + std::to_string(::getpid()) + "] checkin failed with http status 202 202 Accepted"},
      {500, "checkin failed: HTTP Status Code: 500 Internal Server Error [sending "},
  };
  for (const Case& c : cases) {
    server_->Routes({{"POST /v2/hosts/3/agents/qv-es-query/checkin", {{"status", c.status}}}});
    LogCapture logs;
    reg.Send(3);
    EXPECT_NE(logs.All().find(c.log), std::string::npos) << logs.All();
    EXPECT_EQ(logs.All().find("checkin OK"), std::string::npos);
  }
  // Without Setup there is no client to send with.
  Registry bare(clock);
  LogCapture logs;
  bare.Send(3);
  EXPECT_NE(logs.All().find("checkin failed: check-ins are not set up"), std::string::npos) << logs.All();
}

TEST_F(CheckinApiTest, SendLoopChecksInOncePerMinuteAtTheSeededSecond) {
  FakeClock clock;
  Registry reg(clock);
  reg.Setup("qv-es-query", "1.8.283", "", client_);
  auto ticks = MakeChan<Clock::WallTime>(0);
  std::thread loop([&] { reg.SendLoop(kSuiteToken, 7, *ticks); });

  const std::size_t before = seen();
  for (int i = 0; i < 300; ++i) {
    if (i > 0) clock.Advance(1s);
    ticks->Send(clock.Now());
    // A tick from long ago is always skipped once a check-in was made: taking it proves that the loop
    // is done with the previous tick, so the clock may move on.
    ticks->Send(Clock::WallTime{});
  }
  ticks->Close();
  loop.join();

  std::vector<std::uint32_t> at;
  for (const json& r : since(before)) {
    EXPECT_EQ(r["path"], "/v2/hosts/7/agents/qv-es-query/checkin");
    at.push_back(body(r)["ts"].get<std::uint32_t>() - kT0);
  }
  // The first tick checks in at once, then one check-in in each minute at the second the token and host
  // give (computed independently for this token and host 7).
  EXPECT_EQ(at, (std::vector<std::uint32_t>{0, 61, 126, 210, 265}));
}

TEST_F(CheckinApiTest, LifecycleEvents) {
  FakeClock clock;
  clock.Advance(42s);
  LogCapture logs;
  const std::size_t before = seen();
  EXPECT_TRUE(SendStartupEvent(*client_, 7, "qv-es-query", "1.8.283", clock).IsNil());
  EXPECT_TRUE(
      SendShutdownEvent(*client_, 7, "qv-es-query 1.8.283 stopped: signal received (terminated)", clock)
          .IsNil());
  const std::vector<json> requests = since(before);
  ASSERT_EQ(requests.size(), 2u);
  const char* types[] = {"Agent Startup", "Agent Shutdown"};
  const char* messages[] = {"qv-es-query starting version 1.8.283",
                            "qv-es-query 1.8.283 stopped: signal received (terminated)"};
  std::string uuids[2];
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i]["path"], "/v2/events");
    json sent = body(requests[i]);
    uuids[i] = sent["uuid"].get<std::string>();
    EXPECT_EQ(uuids[i].size(), 32u);
    EXPECT_EQ(uuids[i].find_first_not_of("0123456789abcdef"), std::string::npos) << uuids[i];
    sent.erase("uuid");
    EXPECT_EQ(sent, json({{"start", kT0 + 42},
                          {"host", 7},
                          {"type", types[i]},
                          {"group", "system"},
                          {"metric", ""},
                          {"duration", 0.0},
                          {"level", "info"},
                          {"score", 0.0},
                          {"digest", "0"},
                          {"message", messages[i]},
                          {"meta", ""}}));
  }
  EXPECT_NE(uuids[0], uuids[1]);
  const std::string all = logs.All();
  EXPECT_NE(all.find("sent agent startup event to API"), std::string::npos) << all;
  EXPECT_NE(all.find("sending shutdown event"), std::string::npos) << all;

  server_->Routes({{"/v2/events", {{"status", 503}}}});
  LogCapture failures;
  EXPECT_FALSE(SendStartupEvent(*client_, 7, "qv-es-query", "1.8.283", clock).IsNil());
  EXPECT_FALSE(SendShutdownEvent(*client_, 7, "bye", clock).IsNil());
  const std::string failed = failures.All();
  EXPECT_NE(failed.find("could not send agent startup event to API: HTTP Status Code: 503"),
            std::string::npos)
      << failed;
  EXPECT_NE(failed.find("could not send shutdown event: HTTP Status Code: 503"), std::string::npos) << failed;
  EXPECT_EQ(failed.find("sent agent startup event"), std::string::npos);
}

// Components change their states from their own tasks while check-ins read the table.
TEST_F(CheckinApiTest, ConcurrentChangesAndCheckIns) {
  Registry reg;
  reg.Setup("qv-es-query", "1.8.283", "", client_);
  constexpr int kTasks = 6;
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&reg, t] {
      std::shared_ptr<State> h = reg.Start("task" + std::to_string(t));
      std::string last;
      h->Subscribe([&last, &h](const std::string& s) {
        last = s;
        EXPECT_EQ(h->Get(), s);  // the callback may read, holding the handle's lock
      });
      StateExit exit(*h);
      for (int i = 0; i < 300; ++i) {
        if (i % 3 == 0)
          h->Warn("w");
        else
          h->Ok();
      }
    });
  }
  for (int i = 0; i < 3; ++i) reg.Send(9);
  for (std::thread& t : tasks) t.join();
  reg.Send(9);
  const AgentStatus st = reg.Status();
  ASSERT_EQ(st.Tasks.size(), static_cast<std::size_t>(kTasks));
  for (const AgentTaskStatus& task : st.Tasks) EXPECT_EQ(task.Status, kStateExitedOK) << task.Name;
}

}  // namespace
}  // namespace qv::api::checkin
