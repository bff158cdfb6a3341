#include "telemetry/sender.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telemetry_peers.h"

namespace qv::telemetry {
namespace {

using testing::RecordingState;

// The sender's check-in entry follows its writes: Error at the first failure of a run of them, OK at
// the first good write (or the fallback warning), and nothing new while the outcome stays the same. The
// statistics line clears the counters but not what the entry was told.
TEST(SenderStatsTest, TheCheckinEntryMirrorsTheWrites) {
  struct Case {
    std::string name;
    std::string fallbackNote;
    std::vector<bool> writes;  // true: a good write
    std::vector<std::string> states;
    std::int64_t errors;
  };
  const std::vector<Case> cases = {
      {"every write fails", "", {false, false, false}, {kStateError}, 3},
      {"good writes", "", {true, true}, {kStateOK}, 0},
      {"failing, then good again",
       "",
       {false, false, true, true, false},
       {kStateError, kStateOK, kStateError},
       3},
      {"a fallback serves",
       "using the fallback",
       {true, false, true},
       {kStateWarn, kStateError, kStateWarn},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingState state;
    SenderStats stats;
    stats.checkin = &state;
    stats.fallbackNote = c.fallbackNote;
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      stats.RecordWrite(c.writes[i] ? Error() : Error::New("write " + std::to_string(i) + " failed"));
    }
    EXPECT_EQ(state.States(), c.states);
    if (c.states.front() == kStateError) EXPECT_EQ(state.Messages().front(), "write 0 failed");
    EXPECT_EQ(stats.writeErrors, c.errors);
    const std::size_t told = state.States().size();
    stats.LogAndClear("test", "nowhere", false);
    stats.RecordWrite(c.writes.back() ? Error() : Error::New("again"));
    EXPECT_EQ(state.States().size(), told) << "the statistics line keeps what the entry was told";
  }
}

}  // namespace
}  // namespace qv::telemetry
