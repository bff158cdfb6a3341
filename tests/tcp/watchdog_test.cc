// The network watchdog on a fake clock. The injected fingerprint function takes its answer for each
// minute from the test through a hand-off queue, so when Tick returns the watchdog has finished the
// minute before and started this one.

#include "tcp/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "base/chan.h"
#include "base/panic.h"
#include "base/select.h"
#include "base/task.h"
#include "tcp_test_support.h"

namespace qv::tcp {
namespace {

using namespace std::chrono_literals;

class RecordingCheckin final : public WatchdogCheckin {
 public:
  void Ok() override {
    std::lock_guard lock(mu_);
    ++oks_;
  }
  void Error(const std::string& text) override {
    std::lock_guard lock(mu_);
    ++errors_;
    EXPECT_EQ(text, "");
  }
  std::pair<int, int> Counts() {
    std::lock_guard lock(mu_);
    return {oks_, errors_};
  }

 private:
  std::mutex mu_;
  int oks_ = 0;
  int errors_ = 0;
};

class Harness {
 public:
  struct Options {
    bool inactivityRule = true;
    std::function<void()> onNoTraffic;
  };

  explicit Harness(std::string baseline) : Harness(std::move(baseline), Options{}) {}
  Harness(std::string baseline, Options o) {
    WatchdogParams p;
    p.devices = {"any"};
    p.binding = "10.0.0.5:9200";
    p.supportIPv6 = true;
    p.quit = quit;
    p.checkin = &checkin;
    if (o.inactivityRule) {
      p.noTraffic = [this, f = o.onNoTraffic] {
        ++no_traffic_calls;
        if (f) f();
      };
    }
    p.fingerprint = [this] {
      std::optional<Minute> m = minutes_->Recv();
      traffic_ = m && m->traffic;
      return m ? m->fingerprint : std::string();
    };
    p.clock = &clock;
    p.trafficSeen = [this] { return traffic_; };
    p.stopAll = [this] { stopped->CloseOnce(); };
    p.exit = [this](int status) {
      exit_status = status;
      exited->CloseOnce();
    };
    done = Go("watchdog", [p] { Watchdog(p); });
    minutes_->Send(Minute{std::move(baseline), false});
    clock.BlockUntilTimers(1);  // the minute ticker runs
  }
  ~Harness() {
    quit->CloseOnce();
    minutes_->Close();
    // Once the watchdog has armed its exit timer (or ended), an hour lets the timer fire.
    Select().OnSignal(stopped).OnSignal(done).Run();
    clock.Advance(1h);
    done->Wait();
  }

  // One minute passes; the watchdog sees this fingerprint and traffic.
  void Tick(std::string fingerprint, bool traffic = true) {
    clock.Advance(1min);
    minutes_->Send(Minute{std::move(fingerprint), traffic});
  }

  // After the watchdog asked to stop everything: the exit comes `delay` later, not before.
  void ExpectExitAfter(std::chrono::nanoseconds delay) {
    stopped->Wait();
    EXPECT_EQ(clock.PendingTimers(), 1u) << "the ticker is stopped; the exit timer runs";
    clock.Advance(delay - 1ms);
    EXPECT_FALSE(exited->Closed());
    clock.Advance(1ms);
    EXPECT_TRUE(exited->Closed());
    EXPECT_EQ(exit_status, 0);
    quit->CloseOnce();  // the sniffers ended: the watchdog goes on to wait for the exit
    done->Wait();
  }

  FakeClock clock;
  RecordingCheckin checkin;
  std::shared_ptr<Signal> quit = MakeSignal();
  std::shared_ptr<Signal> stopped = MakeSignal();
  std::shared_ptr<Signal> exited = MakeSignal();
  std::shared_ptr<Signal> done;
  std::atomic<int> exit_status{-1};
  std::atomic<int> no_traffic_calls{0};

 private:
  struct Minute {
    std::string fingerprint;
    bool traffic;
  };
  std::shared_ptr<Chan<Minute>> minutes_ = MakeChan<Minute>(0);
  bool traffic_ = false;  // watchdog thread only
};

const std::string kA = "any-10.0.0.5:9200-";

TEST(Watchdog, ChangedBindingsEndTheAgent) {
  testing::LogCapture logs;
  Harness h(kA);
  h.Tick(kA);
  h.Tick("any-10.0.0.6:9200-");
  h.ExpectExitAfter(20s);
  auto warned = logs.Matching("[WARN]");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("Bindings ([any]/10.0.0.5:9200/true) changed from {any-10.0.0.5:9200-} to "
                           "{any-10.0.0.6:9200-}"),
            std::string::npos)
      << warned[0];
  EXPECT_EQ(logs.Matching("BreakLoop worked").size(), 1u);
  EXPECT_EQ(logs.Matching("Network watchdog started").size(), 1u);
  EXPECT_EQ(h.no_traffic_calls, 0);
}

TEST(Watchdog, BindingsThatDoNotResolve) {
  struct Case {
    const char* name;
    std::string baseline;
    std::vector<std::string> minutes;  // the last one ends the agent, none before
    const char* message;
  };
  std::vector<std::string> interrupted(10, "");
  interrupted.push_back(kA);  // resolved again: the count starts over
  interrupted.insert(interrupted.end(), 15, "");
  std::vector<std::string> late(3, "");
  late.push_back(kA);  // the first resolution becomes the baseline
  late.push_back("any-10.0.0.7:9200-");
  const Case cases[] = {
      {"lost after resolving", kA, std::vector<std::string>(15, ""),
       "Bindings ([any]/10.0.0.5:9200/true) changed from {any-10.0.0.5:9200-} to {unresolvable}"},
      {"never resolved", "", std::vector<std::string>(15, ""), "Could not resolve bindings"},
      {"resolved in between", kA, interrupted, "to {unresolvable}"},
      {"resolved late, then changed", "", late, "changed from {any-10.0.0.5:9200-} to {any-10.0.0.7:9200-}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Harness h(c.baseline);
    for (std::size_t i = 0; i + 1 < c.minutes.size(); ++i) h.Tick(c.minutes[i]);
    EXPECT_FALSE(h.stopped->Closed());
    h.Tick(c.minutes.back());
    h.ExpectExitAfter(20s);
    auto warned = logs.Matching("[WARN]");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find(c.message), std::string::npos) << warned[0];
  }
}

TEST(Watchdog, AnHourWithoutTrafficEndsTheAgent) {
  testing::LogCapture logs;
  Harness h(kA);
  for (int i = 0; i < 30; ++i) h.Tick(kA, true);
  for (int i = 1; i <= 60; ++i) h.Tick(kA, false);
  EXPECT_FALSE(h.stopped->Closed());
  EXPECT_EQ(h.no_traffic_calls, 0);
  // The 60th idle minute is finished once the 61st has begun.
  h.Tick(kA, false);
  h.ExpectExitAfter(20s);
  EXPECT_EQ(h.no_traffic_calls, 1);
  auto [oks, errors] = h.checkin.Counts();
  EXPECT_EQ(oks, 30);
  EXPECT_EQ(errors, 60) << "from the second idle minute on, the 61st included";
  auto idle = logs.Matching("Network watchdog inactivityMinutes =");
  ASSERT_EQ(idle.size(), 60u);
  EXPECT_NE(idle.front().find("inactivityMinutes = 1\n"), std::string::npos) << idle.front();
  EXPECT_NE(idle.back().find("inactivityMinutes = 60\n"), std::string::npos) << idle.back();
  EXPECT_EQ(logs.Matching("No sniffer activity in 61 minutes, forcing agent exit").size(), 1u);
}

TEST(Watchdog, TrafficResetsTheIdleCount) {
  Harness h(kA);
  for (int i = 0; i < 60; ++i) h.Tick(kA, false);
  h.Tick(kA, true);
  for (int i = 0; i < 60; ++i) h.Tick(kA, false);
  h.Tick(kA, true);
  h.Tick(kA, false);  // a first idle minute reports nothing; it only finishes the minute before
  EXPECT_FALSE(h.stopped->Closed());
  auto [oks, errors] = h.checkin.Counts();
  EXPECT_EQ(oks, 2);
  EXPECT_EQ(errors, 59 + 59);
}

TEST(Watchdog, WithoutACallbackTrafficIsNotWatched) {
  Harness h(kA, {.inactivityRule = false, .onNoTraffic = nullptr});
  for (int i = 0; i < 70; ++i) h.Tick(kA, false);
  h.Tick(kA, false);
  EXPECT_FALSE(h.stopped->Closed());
  EXPECT_EQ(h.checkin.Counts(), (std::pair<int, int>{0, 0}));
}

TEST(Watchdog, QuitStopsEverythingAndExitsTenSecondsLater) {
  testing::LogCapture logs;
  Harness h(kA);
  h.Tick(kA);
  h.quit->Close();
  h.ExpectExitAfter(10s);
  EXPECT_EQ(logs.Matching("Network watchdog was asked to quit").size(), 1u);
}

TEST(Watchdog, APanicAfterArmingExitsAtOnce) {
  Harness h(kA, {.inactivityRule = true, .onNoTraffic = [] { ThrowPanic("callback failed"); }});
  for (int i = 0; i < 61; ++i) h.Tick(kA, false);
  h.exited->Wait();  // no time passed: the panic exited at once
  EXPECT_EQ(h.exit_status, 0);
  h.done->Wait();
  EXPECT_FALSE(h.stopped->Closed()) << "the panic came before the stop-all";
}

}  // namespace
}  // namespace qv::tcp
