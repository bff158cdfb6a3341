#include "runtime/robustly.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/panic.h"

namespace qv::runtime {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  int runs = 0;
  std::optional<std::string> gaveUp;
  std::vector<std::string> logged;
};

// Runs a task that panics `step` after its previous start, until it has run `maxRuns` times (then it
// returns normally) or the guard gives up.
Outcome guard(std::chrono::nanoseconds step, int maxRuns, const RunOptions* options) {
  FakeClock clock;
  Outcome o;
  RunOptions opts = options != nullptr ? *options : RunOptions{};
  if (options != nullptr) opts.Logger = [&o](const std::string& line) { o.logged.push_back(line); };
  RunSeams seams{&clock, [&o](const std::string& message) { o.gaveUp = message; }};
  Run(
      [&] {
        ++o.runs;
        if (o.runs == maxRuns) return;
        clock.Advance(step);
        ThrowPanic("boom " + std::to_string(o.runs));
      },
      options != nullptr ? &opts : nullptr, seams);
  return o;
}

TEST(Robustly, RestartsWithinTheRateAndGivesUpAfterTheTimeout) {
  const RunOptions agent{1, 5s, 0s, false, nullptr};
  const RunOptions slow{1, 30s, 0s, false, nullptr};
  struct Case {
    const char* name;
    std::chrono::nanoseconds step;
    const RunOptions* options;
    int runs;             // runs until the end
    const char* message;  // start of the give-up message, or nothing
  };
  const Case cases[] = {
      {"once a minute is restarted forever", 60s, &agent, 500, nullptr},
      {"once a second stays within the limit", 1s, &agent, 500, nullptr},
      {"1.25 a second for good", 800ms, &agent, 18, "giving up after 18 errors at 1.25/sec since "},
      // Ten per second: the average starts at the 11th panic (1.1 s); 5 s later comes the 61st.
      {"ten a second with the agent's options", 100ms, &agent, 61,
       "giving up after 61 errors at 10.00/sec since "},
      // Age 30 is the simple average: no warm-up, so the excess starts at the first panic.
      {"ten a second with a 30 s time-out", 100ms, &slow, 301,
       "giving up after 301 errors at 10.00/sec since "},
      {"no options: 1 per second for 1 second", 100ms, nullptr, 21,
       "giving up after 21 errors at 10.00/sec since "},
  };
  for (const Case& c : cases) {
    const Outcome o = guard(c.step, 500, c.options);
    EXPECT_EQ(o.runs, c.runs) << c.name;
    if (c.message == nullptr) {
      EXPECT_FALSE(o.gaveUp) << c.name << ": " << *o.gaveUp;
    } else {
      ASSERT_TRUE(o.gaveUp) << c.name;
      EXPECT_EQ(o.gaveUp->rfind(c.message, 0), 0u) << c.name << ": " << *o.gaveUp;
    }
  }
}

TEST(Robustly, AQuietSpellEndsTheExcess) {
  // 1.25 panics a second for good would be given up at the 18th; a pause of 4 s after every five
  // (and after the first fifteen) brings the average back under the limit before the time-out, so
  // each burst starts a new excess and the task is restarted for ever.
  FakeClock clock;
  std::optional<std::string> gaveUp;
  const RunOptions opts{1, 5s, 0s, false, [](const std::string&) {}};
  int runs = 0;
  runtime::Run(
      [&] {
        ++runs;
        if (runs == 196) return;
        const bool pause = runs > 15 && (runs - 16) % 6 == 0;
        clock.Advance(pause ? 4s : 800ms);
        ThrowPanic("boom");
      },
      &opts, {&clock, [&](const std::string& m) { gaveUp = m; }});
  EXPECT_EQ(runs, 196);
  EXPECT_FALSE(gaveUp) << *gaveUp;
}

TEST(Robustly, PrintStackLogsThePanicValue) {
  const RunOptions opts{1, 5s, 0s, true, nullptr};
  const Outcome o = guard(60s, 3, &opts);
  ASSERT_EQ(o.logged.size(), 2u);
  EXPECT_EQ(o.logged[0].rfind("[robustly] boom 1\n", 0), 0u) << o.logged[0];
  EXPECT_EQ(o.logged[1].rfind("[robustly] boom 2\n", 0), 0u) << o.logged[1];
}

}  // namespace
}  // namespace qv::runtime
