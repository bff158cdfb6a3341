/*
 * Checks how a DecodeCounters snapshot becomes sample points. Points flattens
 * DecodeSamplePoints(now, before) into a map keyed by suffix. The test records one of each kind of
 * event, then reads the points against an empty earlier snapshot and then against the first one.
 * Totals run on across the two readings, while the gap-loss ratio covers only the interval between
 * the snapshots.
 */
#include "es/decode_counters.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qv::es {
namespace {

// Keys each point by its suffix, holding its type letter and value; a false emplace means two
// points share a suffix, and the failure names that suffix.
std::map<std::string, std::pair<char, double>> Points(const DecodeCountsSnapshot& now,
                                                      const DecodeCountsSnapshot& before) {
  std::map<std::string, std::pair<char, double>> out;
  for (const DecodePoint& p : DecodeSamplePoints(now, before)) {
    EXPECT_TRUE(out.emplace(std::string(p.suffix), std::make_pair(p.type, p.value)).second) << p.suffix;
  }
  return out;
}

TEST(DecodeCountersTest, CaptureLossPointsCarryTotalsAndTheIntervalsRatio) {
  DecodeCounters c;
  c.AddDecoded();
  c.AddLost();
  c.AddLostToGap(2);
  c.AddUncaptured(1448);
  c.AddCutOverBudget();
  // The three arguments land, in order, in the rejected, conflicted and failed-other bulk item
  // points checked below.
  c.AddBulkItemErrors(3, 1, 2);
  const DecodeCountsSnapshot first = c.Snapshot();
  // AddLost gave 1 and AddLostToGap(2) gave 2 more, so a loss to a gap also counts among the lost:
  // 1 + 2 = 3.
  EXPECT_EQ(first.exchangesLost, 3u);
  EXPECT_EQ(first.exchangesLostToGaps, 2u);

  auto p = Points(first, {});
  EXPECT_EQ(p.size(), kDecodePoints);
  EXPECT_EQ(p[".es_decode.exchanges_decoded.tput"], std::make_pair('d', 1.0));
  EXPECT_EQ(p[".es_decode.exchanges_lost.tput"], std::make_pair('d', 3.0));
  EXPECT_EQ(p[".es_decode.exchanges_lost_gap.tput"], std::make_pair('d', 2.0));
  EXPECT_EQ(p[".es_decode.bytes_uncaptured.tput"], std::make_pair('d', 1448.0));
  EXPECT_EQ(p[".es_decode.gap_loss_ratio"], std::make_pair('g', 0.5));  // 2 of 4 exchanges
  EXPECT_EQ(p[".es_decode.cut_over_budget.tput"], std::make_pair('d', 1.0));
  EXPECT_EQ(p[".es_decode.bulk_items_rejected.tput"], std::make_pair('d', 3.0));
  EXPECT_EQ(p[".es_decode.bulk_items_conflicted.tput"], std::make_pair('d', 1.0));
  EXPECT_EQ(p[".es_decode.bulk_items_failed_other.tput"], std::make_pair('d', 2.0));

  // The next interval: 3 decoded, none lost; the totals go on, the ratio is the interval's.
  for (int i = 0; i < 3; ++i) c.AddDecoded();
  // Against the first snapshot, decoded still reads 4 as a total, while the interval's 3 new
  // exchanges had no gap loss, so its ratio is 0 of 3.
  p = Points(c.Snapshot(), first);
  EXPECT_EQ(p[".es_decode.exchanges_decoded.tput"].second, 4.0);
  EXPECT_EQ(p[".es_decode.gap_loss_ratio"].second, 0.0);
  // Nothing ended, or counters that started again: no ratio to speak of.
  EXPECT_EQ(Points(first, first)[".es_decode.gap_loss_ratio"].second, 0.0);
  EXPECT_EQ(Points({}, first)[".es_decode.gap_loss_ratio"].second, 0.0);
}

}  // namespace
}  // namespace qv::es
