/*
 * Tests FilterChain, which runs its filters in order on each event. Each filter receives the
 * verdict built so far, and every Check starts again from the empty verdict. The chain stops after
 * the first filter whose verdict carries the drop bit 0x01. NewFilterChain leaves out null entries
 * and DummyFilter instances.
 */
#include "query/filter_chain.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "test_event.h"

namespace qv::query {
namespace {

using testing::At;
using testing::TestEvent;

// Adds fixed bits and records each call in a shared journal.
class AddBits final : public Filter {
 public:
  AddBits(int name, uint8_t bits, std::vector<std::pair<int, uint8_t>>& journal)
      : name_(name), bits_(bits), journal_(journal) {}
  // Records the verdict it received before adding its own bits, so the journal shows what each
  // filter saw.
  Result Check(TimePoint, const Event&, Result result) override {
    journal_.emplace_back(name_, result.Bits());
    return result.With(bits_);
  }

 private:
  int name_;
  uint8_t bits_;
  std::vector<std::pair<int, uint8_t>>& journal_;
};

TEST(FilterChain, PassesTheVerdictAlongAndStopsAtTheFirstDrop) {
  std::vector<std::pair<int, uint8_t>> journal;
  FilterChain chain = NewFilterChain(
      {std::make_shared<AddBits>(1, 0x20, journal), std::make_shared<AddBits>(2, 0x02, journal),
       std::make_shared<AddBits>(3, 0x01, journal), std::make_shared<AddBits>(4, 0x04, journal)});
  const TestEvent event;
  // 0x20, then 0x02, then 0x01 give 0x23; the 0x01 ends the chain, so filter 4 is never called and
  // its 0x04 is missing.
  EXPECT_EQ(chain.Check(At(testing::kMinuteStart), event).Bits(), 0x23);
  const std::vector<std::pair<int, uint8_t>> want = {{1, 0x00}, {2, 0x20}, {3, 0x22}};
  EXPECT_EQ(journal, want);
}

TEST(FilterChain, EachCheckStartsFromAFreshVerdict) {
  std::vector<std::pair<int, uint8_t>> journal;
  FilterChain chain = NewFilterChain({std::make_shared<AddBits>(1, 0x06, journal)});
  const TestEvent event;
  EXPECT_EQ(chain.Check(At(testing::kMinuteStart), event).Bits(), 0x06);
  EXPECT_EQ(chain.Check(At(testing::kMinuteStart), event).Bits(), 0x06);
  // On the second call the filter again saw 0x00, not the 0x06 left by the first call.
  EXPECT_EQ(journal.back().second, 0x00);
}

TEST(FilterChain, LeavesOutAbsentAndSwitchedOffFilters) {
  std::vector<std::pair<int, uint8_t>> journal;
  auto kept = std::make_shared<AddBits>(1, 0x02, journal);
  FilterChain chain = NewFilterChain({nullptr, std::make_shared<DummyFilter>(), kept, nullptr});
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain.filters()[0], kept);
  // An empty chain returns the empty verdict 0.
  EXPECT_EQ(NewFilterChain({}).Check(At(testing::kMinuteStart), TestEvent()).Bits(), 0);
}

}  // namespace
}  // namespace qv::query
