/*
 * Tests how NewSampleFilterChain assembles filters from chain options and from the separately
 * built ConfiguredFilters, and what the default chain decides for typical events. Kinds maps each
 * filter to a short name by its dynamic type, so a test can compare a chain's order. The
 * configured filters are built once and shared: a second chain made around the same
 * ConfiguredFilters sees the state the first left behind. Decisions are checked as Result bits,
 * with a seeded uniform source so that sampling repeats from run to run.
 */
#include "query/sample_filter_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "query/audit_filter.h"
#include "query/audit_first.h"
#include "query/debug_queries_filter.h"
#include "query/drop_quorvane_queries_filter.h"
#include "query/drop_unsampled_filter.h"
#include "query/eligible_filter.h"
#include "query/error_filter.h"
#include "query/limit_filter.h"
#include "query/long_running_filter.h"
#include "query/pattern_filter.h"
#include "query/probability_filter.h"
#include "test_event.h"

namespace qv::query {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::TestEvent;

// Event times are offsets in seconds from this minute start, so the per-minute limit begins fresh
// at kT and again at kT + 60.
constexpr int64_t kT = testing::kMinuteStart;

// The filters of a chain by short names, in order.
std::vector<std::string> Kinds(const FilterChain& chain) {
  // A type with no entry here shows as ?, so an unlisted filter class makes the comparison fail
  // instead of passing.
  const std::pair<std::type_index, const char*> names[] = {
      {typeid(EligibleFilter), "eligible"},
      {typeid(LongRunningFilter), "long_running"},
      {typeid(ProbabilityFilter), "probability"},
      {typeid(ErrorFilter), "error"},
      {typeid(LimitFilter), "limit"},
      {typeid(AuditFilter), "audit"},
      {typeid(AuditFirst), "audit_first"},
      {typeid(DebugQueriesFilter), "debug"},
      {typeid(DropUnsampledFilter), "drop_unsampled"},
      {typeid(DropQuorvaneQueriesFilter), "drop_own"},
      {typeid(PatternFilter), "pattern"},
  };
  std::vector<std::string> kinds;
  for (const auto& filter : chain.filters()) {
    const Filter& f = *filter;
    std::string kind = "?";
    for (const auto& [type, name] : names) {
      // typeid of the dereferenced filter gives its derived class, which is what the table is
      // matched against.
      if (type == std::type_index(typeid(f))) kind = name;
    }
    kinds.push_back(kind);
  }
  return kinds;
}

TEST(SampleFilterChain, BuildsTheFiltersTheOptionsAskForInOrder) {
  using Kinds_ = std::vector<std::string>;
  // Each option switches on one optional filter: audit, audit_first, debug and the pattern filter;
  // the whitelist pattern stays empty.
  ConfiguredFilterOptions all;
  all.query_audit_pattern = "_delete";
  all.enable_audit_first_filter = true;
  all.debug_queries = "42";
  all.query_blacklist_pattern = "password";
  struct Case {
    const char* name;
    SampleChainOptions chain;
    ConfiguredFilterOptions configured;
    Kinds_ kinds;
  };
  // The chain options are given by position. Going by which filter each case loses, a first field
  // of 0 removes long_running, an interval below 1 or zero slots removes probability, and a rate
  // limit of 0 or below removes limit.
  const Case cases[] = {
      {"defaults",
       {},
       {},
       {"eligible", "long_running", "probability", "error", "limit", "drop_unsampled", "drop_own"}},
      {"everything",
       {},
       all,
       {"eligible", "long_running", "probability", "error", "limit", "audit", "audit_first", "debug",
        "drop_unsampled", "drop_own", "pattern"}},
      {"no family time",
       {0, 360, 7500, 120},
       {},
       {"eligible", "probability", "error", "limit", "drop_unsampled", "drop_own"}},
      {"interval below 1",
       {1, 0.5, 7500, 120},
       {},
       {"eligible", "long_running", "error", "limit", "drop_unsampled", "drop_own"}},
      {"no slots",
       {1, 360, 0, 120},
       {},
       {"eligible", "long_running", "error", "limit", "drop_unsampled", "drop_own"}},
      {"no rate limit",
       {1, 360, 7500, 0},
       {},
       {"eligible", "long_running", "probability", "error", "drop_unsampled", "drop_own"}},
      {"negative rate limit",
       {1, 360, 7500, -3},
       {},
       {"eligible", "long_running", "probability", "error", "drop_unsampled", "drop_own"}},
  };
  for (const Case& c : cases) {
    auto configured = NewConfiguredFilters(c.configured);
    ASSERT_TRUE(configured.ok()) << configured.err.Message();
    // The configured filters land between limit and drop_unsampled in the order shown.
    auto chain = NewSampleFilterChain(c.chain, configured.value, SeededUniform(1));
    ASSERT_TRUE(chain.ok()) << chain.err.Message();
    EXPECT_EQ(Kinds(chain.value), c.kinds) << c.name;
  }
}

TEST(SampleFilterChain, ReportsConfigurationErrors) {
  ConfiguredFilterOptions bad_audit;
  bad_audit.query_audit_pattern = "(";
  // Each pattern error names the pattern, then gives the regex message and the pattern text.
  EXPECT_EQ(NewConfiguredFilters(bad_audit).err.Message(), "Invalid audit pattern: missing ): (");
  ConfiguredFilterOptions bad_white;
  bad_white.query_whitelist_pattern = "(";
  EXPECT_EQ(NewConfiguredFilters(bad_white).err.Message(), "Invalid whitelist pattern: missing ): (");
  ConfiguredFilterOptions huge_audit_first;
  huge_audit_first.enable_audit_first_filter = true;
  // A size of 2,000,000 is refused by the sketch, both for audit_first and for the chain's own
  // sampling.
  huge_audit_first.max_sample_slots = 2'000'000;
  EXPECT_EQ(NewConfiguredFilters(huge_audit_first).err.Message(), "NewSketch unsupported size");
  SampleChainOptions huge;
  huge.max_sample_slots = 2'000'000;
  EXPECT_EQ(NewSampleFilterChain(huge, {}, SeededUniform(1)).err.Message(), "NewSketch unsupported size");
}

// The default chain end to end: what an ordinary sampling task decides.
class DefaultChainTest : public ::testing::Test {
 protected:
  // Seed 99 fixes the random draws, so the sample counts below come out the same on every run.
  DefaultChainTest() {
    configured_ = NewConfiguredFilters(ConfiguredFilterOptions{}).value;
    chain_ = NewSampleFilterChain(SampleChainOptions{}, configured_, SeededUniform(99)).value;
  }
  ConfiguredFilters configured_;
  FilterChain chain_;
};

TEST_F(DefaultChainTest, SamplesANewFamilyThenMostlyDropsItWithinTheInterval) {
  TestEvent event;
  // The first sight of a family is sampled, 0x02.
  EXPECT_EQ(chain_.Check(At(kT), event).Bits(), 0x02);
  int sampled = 0;
  for (int i = 1; i <= 20; ++i) sampled += chain_.Check(At(kT + i), event).Sample();
  EXPECT_LE(sampled, 3);  // about 20 * 1/360 expected
}

TEST_F(DefaultChainTest, SlowAndFailedRequestsAreImportantSamplesUntilTheMinuteBudgetRunsOut) {
  TestEvent event;
  event.duration = 2s;
  event.query_id = 1;
  // A two-second query counts as slow: sampled and important, 0x06; the second one in the same
  // minute becomes drop, important and rate limited, 0x15.
  EXPECT_EQ(chain_.Check(At(kT), event).Bits(), 0x06);
  // The limit filter lets one important sample of a family through per minute.
  EXPECT_EQ(chain_.Check(At(kT + 1), event).Bits(), 0x15);
  // A new id with an error is its own important sample; at kT + 60 the next minute's budget lets
  // it through again rather than giving 0x15.
  event.duration = 1ms;
  event.error = "search_phase_execution_exception";
  event.query_id = 2;
  EXPECT_EQ(chain_.Check(At(kT + 2), event).Bits(), 0x06);
  EXPECT_EQ(chain_.Check(At(kT + 60), event).Bits(), 0x06);
}

TEST_F(DefaultChainTest, OwnExplainQueriesAreNeverSampled) {
  TestEvent event;
  event.duration = 5s;
  event.text = "GET /x/_search /* sampleexplain */";
  // The explain marker adds drop to the slow query's sample and important bits, giving 0x07; a
  // cursor operation is only dropped, 0x01.
  EXPECT_EQ(chain_.Check(At(kT), event).Bits(), 0x07);
  TestEvent cursor;
  cursor.cursor_op = true;
  cursor.duration = 5s;
  EXPECT_EQ(chain_.Check(At(kT), cursor).Bits(), 0x01);
}

TEST_F(DefaultChainTest, UntimedEventsWithoutTextAreDroppedUnlessNew) {
  TestEvent event;
  event.duration = 0ns;
  event.text_is_empty = true;
  event.text.clear();
  // An untimed event without text is sampled but unimportant when new, 0x22; ten seconds later the
  // repeat is dropped and still unimportant, 0x21.
  EXPECT_EQ(chain_.Check(At(kT), event).Bits(), 0x22);
  EXPECT_EQ(chain_.Check(At(kT + 10), event).Bits(), 0x21);
}

TEST(SampleFilterChain, ConfiguredFiltersKeepTheirStateAcrossChains) {
  ConfiguredFilterOptions options;
  options.query_audit_pattern = "_delete";
  auto configured = NewConfiguredFilters(options).value;
  TestEvent event;
  event.text = "POST /x/_delete_by_query";
  auto first = NewSampleFilterChain({}, configured, SeededUniform(1)).value;
  EXPECT_TRUE(first.Check(At(kT), event).Audit());
  // A restarted sampling task builds a new chain around the same audit filter: the family is still
  // known, and already sampled this second.
  auto second = NewSampleFilterChain({}, configured, SeededUniform(2)).value;
  event.text = "other text";
  const Result again = second.Check(At(kT), event);
  EXPECT_TRUE(again.Audit());
  EXPECT_TRUE(again.RateLimited());
}

}  // namespace
}  // namespace qv::query
