#include "es/answer_summary.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "es/query_shape.h"

namespace qv::es {
namespace {

AnswerSummary Read(std::string head, bool complete = true) {
  PadForJson(head);
  return ReadAnswer(head, complete);
}

TEST(AnswerSummaryTest, SearchAnswersGiveTimeRowsAndHiddenErrors) {
  const AnswerSummary ok = Read(
      R"({"took":12,"timed_out":false,"_shards":{"total":5,"successful":5,"failed":0},)"
      R"("hits":{"total":{"value":1234,"relation":"gte"},"max_score":1.0,"hits":[{"_id":"1"},{"_id":"2"}]}})");
  EXPECT_TRUE(ok.read);
  EXPECT_EQ(ok.tookMs, 12);
  EXPECT_EQ(ok.hitsReturned, 2u);
  EXPECT_EQ(ok.hitsTotal, 1234u);
  EXPECT_EQ(ok.Error(), "");
  EXPECT_FALSE(ok.partial);

  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"took":1,"timed_out":true,"hits":{"total":3,"hits":[]}})", "timed_out"},
      {R"({"took":1,"timed_out":false,"_shards":{"total":2,"failed":1,"failures":[{}]}})", "shard_failures"},
      {R"({"took":1,"timed_out":true,"_shards":{"failed":1}})", "timed_out"},
      {R"({"count":9,"_shards":{"failed":0}})", ""},
      {R"({"took":3,"errors":true,"items":[{"index":{"status":201}},{"index":{"status":400,"error":{}}}]})",
       "bulk_item_errors"},
      {R"({"took":3,"responses":[{"hits":{"hits":[]},"status":200},{"error":{"type":"x"},"status":404}]})",
       "msearch_item_errors"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.body).Error(), c.error) << c.body;
  EXPECT_EQ(Read(R"({"count":9})").hitsTotal, 9u);
  // Old servers give the total as a number.
  EXPECT_EQ(Read(R"({"hits":{"total":3,"hits":[{}]}})").hitsTotal, 3u);
}

TEST(AnswerSummaryTest, BulkAndMsearchCountTheirFailedItems) {
  const AnswerSummary bulk =
      Read(R"({"took":30,"errors":true,"items":[{"index":{"_id":"1","status":201}},)"
           R"({"create":{"_id":"2","status":409,"error":{"type":"version_conflict_engine_exception"}}},)"
           R"({"delete":{"_id":"3","status":404}},{"update":{"_id":"4","status":200}}]})");
  EXPECT_TRUE(bulk.bulkErrors);
  EXPECT_EQ(bulk.failedItems, 2u);
  EXPECT_EQ(bulk.tookMs, 30);

  const AnswerSummary ms = Read(
      R"({"took":9,"responses":[{"took":2,"timed_out":false,"hits":{"total":{"value":5},"hits":[{},{}]},"status":200},)"
      R"({"error":{"type":"index_not_found_exception"},"status":404},)"
      R"({"took":4,"timed_out":true,"_shards":{"failed":1},"hits":{"total":{"value":1},"hits":[{}]},"status":200}]})");
  EXPECT_TRUE(ms.msearchErrors);
  EXPECT_EQ(ms.failedItems, 1u);
  EXPECT_EQ(ms.hitsReturned, 3u);
  EXPECT_EQ(ms.hitsTotal, 6u);
  EXPECT_TRUE(ms.timedOut);
  EXPECT_EQ(ms.shardsFailed, 1u);
  EXPECT_EQ(ms.tookMs, 9);  // the answer's own, not a search's
}

TEST(AnswerSummaryTest, AHeadCutShortCountsWhatItHoldsAndSaysSo) {
  std::string bulk = R"({"took":5,"errors":true,"items":[)";
  for (int i = 0; i < 50; ++i)
    bulk += std::string(i ? "," : "") + R"({"index":{"status":)" + (i % 10 == 0 ? "429" : "201") + "}}";
  bulk += "]}";
  // Cut in the middle of item 25 (a failed item every tenth: 0, 10, 20 seen whole).
  const std::size_t cutAt = bulk.find(R"({"index")", bulk.find("items")) +
                            25 * std::string(R"({"index":{"status":201}},)").size() + 5;
  const AnswerSummary cut = Read(bulk.substr(0, cutAt), false);
  EXPECT_TRUE(cut.bulkErrors);
  EXPECT_EQ(cut.failedItems, 3u);
  EXPECT_TRUE(cut.partial);
  EXPECT_EQ(Read(bulk).failedItems, 5u);
  EXPECT_FALSE(Read(bulk).partial);

  // The hits counted before a cut inside a string.
  const AnswerSummary hits =
      Read(R"({"took":2,"hits":{"total":{"value":99},"hits":[{"_id":"1"},{"_id":"2"},{"_id":"th)", false);
  EXPECT_EQ(hits.tookMs, 2);
  EXPECT_EQ(hits.hitsTotal, 99u);
  EXPECT_GE(hits.hitsReturned, 2u);
  EXPECT_TRUE(hits.partial);

  // Not JSON at all: nothing read.
  EXPECT_FALSE(Read("<html>busy</html>").read);
  EXPECT_FALSE(Read("").read);
}

TEST(AnswerSummaryTest, TheScannerReadsAnAnswerAlikeInAnyPieces) {
  // Hits of every kind of value, strings that hide brackets, quotes and escapes, long strings whose
  // contents the compact head drops, runs of filler far longer than a vector, and hits that are not
  // the search's (in a hit's source, in an aggregation), which are not counted.
  std::string body =
      R"({"_scroll_id":")" + std::string(300, 'D') + R"(","took":7,"hits":{"total":12,"hits":[)";
  const std::string hits[] = {
      R"({"_id":"1","_source":{"hits":{"hits":[1,2,3]},"t":"a]\"}{,:[\\"}})",
      R"(  12345678901234567890123456789012345678901234567890  )",
      R"("a string hit with \"quotes\" and [brackets] and {braces}, long enough to be dropped from the head")",
      "\n\t[ [], {}, \"\" ]",
      R"(true)",
      R"({"_id":"6","v":")" + std::string(5000, 'x') + R"("})",
      std::string(3000, ' ') + "null",
      R"({"_id":"8","k":{"deep":{"deeper":[{"hits":{"hits":[{},{}]}}]}}})",
      R"(-1.5e+10)",
      R"({})",
      R"([1,[2,[3]]])",
      R"({"_id":"12"})",
  };
  for (std::size_t i = 0; i < std::size(hits); ++i) body += (i ? "," : "") + hits[i];
  body += R"(]},"aggregations":{"a":{"hits":{"hits":[{},{},{}]}}}})";

  AnswerScanner whole;
  std::string wholeHead;
  whole.Feed(body, wholeHead, 2048);
  EXPECT_EQ(whole.Hits(), std::size(hits));
  EXPECT_TRUE(whole.HeadCut());
  EXPECT_EQ(wholeHead.find("DDDD"), std::string::npos);
  EXPECT_NE(wholeHead.find(R"("took":7)"), std::string::npos);
  EXPECT_LE(wholeHead.size(), 2048u);

  // A long string that began before the head filled is dropped after it did: the head takes what
  // follows it again, up to its bound.
  AnswerScanner refill;
  std::string small;
  refill.Feed(R"({"took":7,"k":")" + std::string(100, 'y') + R"(","hits":{"total":3}})", small, 32);
  EXPECT_EQ(small, R"({"took":7,"k":"","hits":{"total")");
  EXPECT_TRUE(refill.HeadCut());

  for (const std::size_t piece : {1u, 3u, 16u, 17u, 61u}) {
    SCOPED_TRACE(piece);
    AnswerScanner scanner;
    std::string head;
    for (std::size_t at = 0; at < body.size(); at += piece) scanner.Feed(body.substr(at, piece), head, 2048);
    EXPECT_EQ(scanner.Hits(), whole.Hits());
    EXPECT_EQ(head, wholeHead);
    EXPECT_TRUE(scanner.HeadCut());
  }
}

}  // namespace
}  // namespace qv::es
