#include "es/query_shape.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::es {
namespace {

// The shape as AppendSearchShape writes it (without its leading space) and whether it was cut.
std::pair<std::string, bool> SearchShape(std::string body, bool complete = true,
                                         std::size_t maxOut = kMaxShapeDigestBytes) {
  PadForJson(body);
  std::string out;
  const bool cut = AppendSearchShape(body, complete, out, 0, maxOut);
  return {out.empty() ? out : out.substr(1), cut};
}

TEST(QueryShapeTest, LiteralsBecomeMarksAndStructureStays) {
  struct Case {
    const char* body;
    const char* shape;
  };
  const Case cases[] = {
      {R"({"query":{"match":{"title":"error"}},"size":10})", R"({"query":{"match":{"title":?}},"size":?})"},
      {R"( { "a" : true , "b" : null , "c" : -1.5e3 } )", R"({"a":?,"b":?,"c":?})"},
      {R"({"terms":{"n":[1,2,3]}})", R"({"terms":{"n":[?]}})"},
      {R"({"terms":{"n":["a"]}})", R"({"terms":{"n":[?]}})"},
      {R"({"a":[],"b":{}})", R"({"a":[],"b":{}})"},
      {R"({"must":[{"term":{"a":1}},{"range":{"b":{"gte":2}}}]})",
       R"({"must":[{"term":{"a":?}},{"range":{"b":{"gte":?}}}]})"},
      // A run of literals folds; literals around an object stay apart from it.
      {R"({"m":[1,2,{"x":3},4,5]})", R"({"m":[?,{"x":?},?]})"},
      {R"({"s":[[1,2],[3]]})", R"({"s":[[?],[?]]})"},
      // Keys keep their order and are written escaped.
      {R"({"z":1,"a\"b":2,"c\\d":3,"\u0001":4})", R"({"z":?,"a\"b":?,"c\\d":?,"\u0001":?})"},
      {R"("just a string")", "?"},
      {R"(42)", "?"},
  };
  for (const Case& c : cases) {
    const auto [shape, cut] = SearchShape(c.body);
    EXPECT_EQ(shape, c.shape) << c.body;
    EXPECT_FALSE(cut) << c.body;
  }
}

TEST(QueryShapeTest, SameStructureSameShapeAndOtherStructureAnother) {
  EXPECT_EQ(SearchShape(R"({"query":{"term":{"user":"kim"}},"from":0})").first,
            SearchShape(R"({"query":{"term":{"user":"lee"}},"from":20})").first);
  EXPECT_NE(SearchShape(R"({"query":{"term":{"user":"kim"}}})").first,
            SearchShape(R"({"query":{"match":{"user":"kim"}}})").first);
  EXPECT_NE(SearchShape(R"({"a":1,"b":2})").first, SearchShape(R"({"b":2,"a":1})").first);
}

TEST(QueryShapeTest, BodiesCutShortAreShapedAsFarAsTheyGoAndMarked) {
  struct Case {
    const char* body;
    const char* shape;
  };
  const Case cases[] = {
      {R"({"query":{"bool":{"must":[{"match":{"a":"x"}},{"terms":{"b":[1,2)",
       R"({"query":{"bool":{"must":[{"match":{"a":?}},{"terms":{"b":[?)"},
      // Cut inside a string value, and inside a key.
      {R"({"query":{"match":{"a":"xyz)", R"({"query":{"match":{"a":?)"},
      {R"({"size":1,"que)", R"({"size":?)"},
      {R"({"q\"x":1,"que)", R"({"q\"x":?)"},
  };
  for (const Case& c : cases) {
    const auto [shape, cut] = SearchShape(c.body, false);
    EXPECT_EQ(shape, c.shape) << c.body;
    EXPECT_TRUE(cut) << c.body;
  }
  // A whole body that is not JSON gets no shape; one that turns bad midway is cut where it does.
  EXPECT_EQ(SearchShape("q=title:x"), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(SearchShape(R"({"a":1,"b":})").first, R"({"a":?,"b":)");
  EXPECT_TRUE(SearchShape(R"({"a":1,"b":})").second);
}

TEST(QueryShapeTest, ShapesAreBoundedInLengthAndDepth) {
  std::string wide = "{";
  for (int i = 0; i < 1000; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  wide += "}";
  std::string out = "POST /{index}/_search";
  std::string body = wide;
  PadForJson(body);
  EXPECT_TRUE(AppendSearchShape(body, true, out, 0, kMaxShapeDigestBytes));
  EXPECT_EQ(out.size(), kMaxShapeDigestBytes);
  EXPECT_TRUE(out.starts_with("POST /{index}/_search {\"k0\":?,\"k1\":?"));

  std::string deep;
  for (std::size_t i = 0; i < kMaxShapeDepth + 10; ++i) deep += "{\"a\":";
  deep += "1";
  for (std::size_t i = 0; i < kMaxShapeDepth + 10; ++i) deep += "}";
  const auto [shape, cut] = SearchShape(deep);
  EXPECT_TRUE(cut);
  EXPECT_NE(shape.find("{?}"), std::string::npos);
  EXPECT_LT(shape.size(), 6 * kMaxShapeDepth);
}

TEST(QueryShapeTest, QueryParametersKeepTheirNamesOnly) {
  struct Case {
    const char* target;
    const char* params;
  };
  const Case cases[] = {
      {"/logs/_search?q=title:x&size=10", "?q=?&size=?"},
      {"/logs/_search?typed_keys&size=1#frag", "?typed_keys&size=?"},
      {"/logs/_search?&&a=1", "?a=?"},
      {"/logs/_search", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_FALSE(AppendQueryParams(c.target, out, 0, 100));
    EXPECT_EQ(out, c.params) << c.target;
  }
  std::string out = "0123456789";
  EXPECT_TRUE(AppendQueryParams("/x?aaaa=1&bbbb=2", out, 0, 20));
  EXPECT_EQ(out, "0123456789?aaaa=?");
}

TEST(QueryShapeTest, MsearchListsTheDistinctShapesOfItsSearches) {
  std::string body =
      "{\"index\":\"a\"}\n{\"query\":{\"match\":{\"t\":\"x\"}}}\n"
      "{}\n{\"query\":{\"match\":{\"t\":\"y\"}}}\n"
      "\n{\"index\":\"b\"}\n{\"size\":0}\n";
  PadForJson(body);
  std::string out;
  EXPECT_FALSE(AppendMsearchShapes(body, true, out, 0, kMaxShapeDigestBytes));
  EXPECT_EQ(out, " {\"query\":{\"match\":{\"t\":?}}} {\"size\":?}");

  // Cut inside its second search: that shape goes as far as it gets.
  std::string cutBody = "{}\n{\"size\":1}\n{}\n{\"query\":{\"ter";
  PadForJson(cutBody);
  out.clear();
  EXPECT_TRUE(AppendMsearchShapes(cutBody, false, out, 0, kMaxShapeDigestBytes));
  EXPECT_EQ(out, " {\"size\":?} {\"query\":{");
}

// Feeds `body` to a scanner in pieces of `step` bytes.
BulkScanner Scan(const std::string& body, std::size_t step) {
  BulkScanner s;
  s.Reset();
  for (std::size_t i = 0; i < body.size(); i += step) s.Feed(std::string_view(body).substr(i, step));
  s.Finish();
  return s;
}

TEST(QueryShapeTest, BulkCountsItemsAndListsDistinctPairsWhateverTheSplit) {
  const std::string body =
      "{\"index\":{\"_index\":\"logs\",\"_id\":\"1\"}}\n{\"msg\":\"a\\nb\"}\n"
      "{\"delete\":{\"_index\":\"old\",\"_id\":\"2\"}}\n"
      "{\"update\":{\"_id\":\"3\"}}\n{\"doc\":{\"n\":1}}\n"
      "{\"index\":{\"_index\":\"logs\"}}\n{\"msg\":\"c\"}\n"
      "\n"
      "{\"create\":{\"_index\":\"logs\"}}\r\n{\"x\":1}";  // no line end after the last source
  for (std::size_t step : {body.size(), std::size_t{1}, std::size_t{7}}) {
    const BulkScanner s = Scan(body, step);
    EXPECT_EQ(s.Items(), 5u) << step;
    std::string out;
    EXPECT_FALSE(s.AppendPairs(out, 0, 200));
    EXPECT_EQ(out, " index(logs) delete(old) update create(logs)") << step;
  }
}

TEST(QueryShapeTest, BulkBoundsItsPairsAndLines) {
  std::string body;
  for (int i = 0; i < 40; ++i) body += "{\"index\":{\"_index\":\"i" + std::to_string(i) + "\"}}\n{}\n";
  // An action line too long to keep is an item of unknown action; its source follows.
  body += "{\"index\":{\"_index\":\"" + std::string(2000, 'x') + "\"}}\n{}\n";
  const BulkScanner s = Scan(body, 100);
  EXPECT_EQ(s.Items(), 41u);
  std::string out;
  EXPECT_TRUE(s.AppendPairs(out, 0, 10000));
  EXPECT_EQ(out.find("i16"), std::string::npos);
  EXPECT_NE(out.find("index(i15)"), std::string::npos);

  BulkScanner partial = Scan("{\"delete\":{}}\n", 5);
  partial.MarkPartial();
  out.clear();
  EXPECT_TRUE(partial.AppendPairs(out, 0, 100));
  EXPECT_EQ(out, " delete");
  EXPECT_TRUE(partial.Partial());
}

TEST(QueryShapeTest, KindsOfShapedEndpoints) {
  struct Case {
    const char* path;
    ShapeKind kind;
  };
  const Case cases[] = {
      {"/logs/_search", ShapeKind::kSearch},
      {"/_search", ShapeKind::kSearch},
      {"/_search/scroll", ShapeKind::kNone},
      {"/a,b/_count", ShapeKind::kSearch},
      {"/logs/_delete_by_query", ShapeKind::kSearch},
      {"/logs/_update_by_query", ShapeKind::kSearch},
      {"/logs/_explain/1", ShapeKind::kSearch},
      {"/logs/_validate/query", ShapeKind::kSearch},
      {"/_msearch", ShapeKind::kMsearch},
      {"/logs/_msearch/template", ShapeKind::kNone},
      {"/_bulk", ShapeKind::kBulk},
      {"/logs/_bulk", ShapeKind::kBulk},
      {"/logs/_doc/1", ShapeKind::kNone},
      {"/_all/_search", ShapeKind::kSearch},
      {"/_cluster/health", ShapeKind::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(ShapeKindOf(EsPath(c.path)), c.kind) << c.path;
}

}  // namespace
}  // namespace qv::es
