/*
 * Checks how request bodies and query strings become shapes for digests. AppendSearchShape writes
 * a JSON body's structure with literals as '?' and folds repeated elements. AppendMsearchShapes,
 * BulkScanner and AppendQueryTextDigest handle msearch, bulk, and SQL or query-text bodies.
 * AppendQueryParams keeps only parameter names. ShapeKindOf chooses which of these an EsPath gets.
 * Bodies go through PadForJson before shaping. The Append calls take a byte limit and return true
 * when the output was cut or the input was incomplete.
 */
#include "es/query_shape.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::es {
namespace {

// The shape as AppendSearchShape writes it (without its leading space) and whether it was cut.
std::pair<std::string, bool> SearchShape(std::string body, bool complete = true,
                                         std::size_t maxOut = kMaxShapeDigestBytes) {
  // Every body here is padded before it reaches a shaping function.
  PadForJson(body);
  std::string out;
  // The byte limit covers the whole of out. With out empty here, it bounds the shape alone.
  const bool cut = AppendSearchShape(body, complete, out, 0, maxOut);
  // The shape is written after a leading space, which is stripped. An empty result, as for a body
  // that is not JSON, stays empty.
  return {out.empty() ? out : out.substr(1), cut};
}

TEST(QueryShapeTest, LiteralsBecomeMarksAndStructureStays) {
  struct Case {
    std::string body;
    std::string shape;
  };
  // Runs of literals fold to one '?', empty containers stay as they are, and structural strings
  // stay: "field", "fields", "path", a top-level "id" and a script's "id". A "pit" id is still a
  // literal, and a "field" value of 200 bytes becomes '?'.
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
      {R"({"s":[[1,2],[3]]})", R"({"s":[[?]]})"},
      // A run of elements of one shape folds too: "is one of" filters and polygons of any length.
      {R"({"should":[{"match_phrase":{"f":"a"}},{"match_phrase":{"f":"b"}},{"match_phrase":{"f":"c"}}]})",
       R"({"should":[{"match_phrase":{"f":?}}]})"},
      {R"({"points":[[1.5,2],[3,4],[5,6],[1.5,2]]})", R"({"points":[[?]]})"},
      {R"({"m":[{"a":1},{"a":2},{"b":3},{"a":4}]})", R"({"m":[{"a":?},{"b":?},{"a":?}]})"},
      // Structural values stay: the fields read, a template's id (at the top), a stored script's id.
      {R"({"aggs":{"h":{"terms":{"field":"host","size":5}}}})",
       R"({"aggs":{"h":{"terms":{"field":"host","size":?}}}})"},
      {R"({"query":{"multi_match":{"query":"x","fields":["title^2","body"]}}})",
       R"({"query":{"multi_match":{"query":?,"fields":["title^2","body"]}}})"},
      {R"({"query":{"nested":{"path":"a.b","query":{}}}})",
       R"({"query":{"nested":{"path":"a.b","query":{}}}})"},
      {R"({"id":"by-user","params":{"user":"jane"}})", R"({"id":"by-user","params":{"user":?}})"},
      {R"({"pit":{"id":"46ToAwMD"},"sort":[{"_script":{"script":{"id":"s1"}}}]})",
       R"({"pit":{"id":?},"sort":[{"_script":{"script":{"id":"s1"}}}]})"},
      {std::string(R"({"aggs":{"a":{"terms":{"field":")") + std::string(200, 'f') + R"("}}}})",
       R"({"aggs":{"a":{"terms":{"field":?}}}})"},
      // Keys keep their order and are written escaped.
      {R"({"z":1,"a\"b":2,"c\\d":3,"\u0001":4})", R"({"z":?,"a\"b":?,"c\\d":?,"\u0001":?})"},
      {R"("just a string")", "?"},
      {R"(42)", "?"},
  };
  for (const Case& c : cases) {
    // A whole, well-formed body must never be reported as cut.
    const auto [shape, cut] = SearchShape(c.body);
    EXPECT_EQ(shape, c.shape) << c.body;
    EXPECT_FALSE(cut) << c.body;
  }
}

// A script's source is replaced by '#' and a fixed-width hash. Two scripts differ in shape while
// their params do not matter.
TEST(QueryShapeTest, ScriptsAreToldApartByAHashOfTheirSource) {
  const std::string a =
      SearchShape(R"({"script":{"source":"ctx._source.n += params.d","params":{"d":1}}})").first;
  const std::string b = SearchShape(R"({"script":{"source":"ctx._source.m = 0","params":{"d":1}}})").first;
  EXPECT_TRUE(a.starts_with(R"({"script":{"source":"#)")) << a;
  // Same length because the hash has a fixed width, as the inline case below shows with eight
  // characters after '#'.
  EXPECT_EQ(a.size(), b.size());
  EXPECT_NE(a, b);
  EXPECT_EQ(a, SearchShape(R"({"script":{"source":"ctx._source.n += params.d","params":{"d":7}}})").first);
  // No part of the script text reaches the shape.
  EXPECT_EQ(a.find("ctx"), std::string::npos);
  const std::string inline_ = SearchShape(R"({"script":"ctx._source.n++"})").first;
  EXPECT_TRUE(inline_.starts_with(R"({"script":"#)")) << inline_;
  EXPECT_EQ(inline_.size(), std::string(R"({"script":"#12345678"})").size());
}

// Values do not change a shape, but key names and key order do: {"a":1,"b":2} and {"b":2,"a":1}
// differ.
TEST(QueryShapeTest, SameStructureSameShapeAndOtherStructureAnother) {
  EXPECT_EQ(SearchShape(R"({"query":{"term":{"user":"kim"}},"from":0})").first,
            SearchShape(R"({"query":{"term":{"user":"lee"}},"from":20})").first);
  EXPECT_NE(SearchShape(R"({"query":{"term":{"user":"kim"}}})").first,
            SearchShape(R"({"query":{"match":{"user":"kim"}}})").first);
  EXPECT_NE(SearchShape(R"({"a":1,"b":2})").first, SearchShape(R"({"b":2,"a":1})").first);
}

// With complete set to false, the shape stops where the body stops and no closing brackets are
// added. A key cut midway is dropped together with the comma before it.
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
  // The body is marked complete, yet the bad value after "b": still ends the shape there and
  // reports a cut.
  EXPECT_EQ(SearchShape(R"({"a":1,"b":})").first, R"({"a":?,"b":)");
  EXPECT_TRUE(SearchShape(R"({"a":1,"b":})").second);
}

// The shape is appended after a digest already in out, and kMaxShapeDigestBytes bounds the total.
// With 1000 keys, the output fills it exactly and returns true.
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
  // Each level adds the 5 bytes of {"a":, so nesting ten levels past kMaxShapeDepth would pass 5 *
  // kMaxShapeDepth. Below the depth bound, the rest collapses to "{?}", which keeps the shape
  // under 6 * kMaxShapeDepth and marks it cut.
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
  // Values become '?', a name without a value stays bare, empty parameters and the fragment are
  // dropped, and a target without a query string adds nothing.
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
  // out already holds 10 bytes and the limit is 20. "?aaaa=?" brings it to 17, "&bbbb=?" would
  // reach 24, so that parameter is dropped whole and the cut is reported.
  EXPECT_TRUE(AppendQueryParams("/x?aaaa=1&bbbb=2", out, 0, 20));
  EXPECT_EQ(out, "0123456789?aaaa=?");
}

// An msearch body alternates header and search lines. Each distinct search shape is listed once,
// in the same order for both bodies whatever order the searches come in.
TEST(QueryShapeTest, MsearchListsTheDistinctShapesOfItsSearchesInOneOrder) {
  // An empty header line is the default header: the line after it is a search.
  const std::string bodies[] = {
      "{\"index\":\"a\"}\n{\"size\":0}\n{}\n{\"query\":{\"match\":{\"t\":\"y\"}}}\n"
      "\n{\"query\":{\"match\":{\"t\":\"x\"}}}\n",
      "\n{\"query\":{\"match\":{\"t\":\"x\"}}}\n{\"index\":\"b\"}\n{\"size\":0}\n",
  };
  // Each body is copied because PadForJson changes it.
  for (std::string body : bodies) {
    PadForJson(body);
    std::string out;
    EXPECT_FALSE(AppendMsearchShapes(body, true, out, 0, kMaxShapeDigestBytes));
    EXPECT_EQ(out, " {\"query\":{\"match\":{\"t\":?}}} {\"size\":?}") << body;
  }
  std::string out;

  // Cut inside its second search: that shape goes as far as it gets.
  std::string cutBody = "{}\n{\"size\":1}\n{}\n{\"query\":{\"ter";
  // The second search stops inside a key. Its shape keeps what came before that key.
  PadForJson(cutBody);
  out.clear();
  EXPECT_TRUE(AppendMsearchShapes(cutBody, false, out, 0, kMaxShapeDigestBytes));
  EXPECT_EQ(out, " {\"size\":?} {\"query\":{");
}

// Feeds `body` to a scanner in pieces of `step` bytes.
BulkScanner Scan(const std::string& body, std::size_t step) {
  // A scanner is Reset before any Feed and Finished after the last one.
  BulkScanner s;
  s.Reset();
  // substr clamps the last piece to what is left of the body.
  for (std::size_t i = 0; i < body.size(); i += step) s.Feed(std::string_view(body).substr(i, step));
  s.Finish();
  return s;
}

TEST(QueryShapeTest, BulkCountsItemsAndListsItsActionsAndIndicesWhateverTheSplit) {
  // Five items: a blank line is skipped, "\r\n" ends a line, an escaped "\n" inside a source is no
  // line break, and the last source needs no line end. Actions are listed once each in one fixed
  // order, and indices once each.
  const std::string body =
      "{\"index\":{\"_index\":\"logs\",\"_id\":\"1\"}}\n{\"msg\":\"a\\nb\"}\n"
      "{\"delete\":{\"_index\":\"old\",\"_id\":\"2\"}}\n"
      "{\"update\":{\"_id\":\"3\"}}\n{\"doc\":{\"n\":1}}\n"
      "{\"index\":{\"_index\":\"logs\"}}\n{\"msg\":\"c\"}\n"
      "\n"
      "{\"create\":{\"_index\":\"logs\"}}\r\n{\"x\":1}";  // no line end after the last source
  // The same actions on other indices in another order: the same digest.
  const std::string other =
      "{\"create\":{\"_index\":\"b\"}}\n{}\n{\"update\":{\"_index\":\"a\",\"_id\":\"_x\"}}\n{}\n"
      "{\"delete\":{\"_id\":\"1\"}}\n{\"index\":{}}\n{}\n{\"create\":{}}\n{}\n";
  // Feeding the whole body, one byte at a time, and seven at a time must give the same result.
  for (std::size_t step : {body.size(), std::size_t{1}, std::size_t{7}}) {
    const BulkScanner s = Scan(body, step);
    EXPECT_EQ(s.Items(), 5u) << step;
    std::string out;
    EXPECT_FALSE(s.AppendActions(out, 0, 200));
    EXPECT_EQ(out, " index create update delete") << step;
    out.clear();
    EXPECT_FALSE(s.AppendIndices(out, 100));
    EXPECT_EQ(out, "logs,old");
  }
  const BulkScanner s = Scan(other, 3);
  EXPECT_EQ(s.Items(), 5u);
  std::string out;
  EXPECT_FALSE(s.AppendActions(out, 0, 200));
  EXPECT_EQ(out, " index create update delete");
  out.clear();
  EXPECT_FALSE(s.AppendIndices(out, 100));
  EXPECT_EQ(out, "a,b");
}

TEST(QueryShapeTest, BulkBoundsItsIndicesAndLines) {
  std::string body;
  // Forty distinct indices, one action each.
  for (int i = 0; i < 40; ++i) body += "{\"index\":{\"_index\":\"i" + std::to_string(i) + "\"}}\n{}\n";
  // An action line too long to keep is an item of unknown action; its source follows.
  body += "{\"index\":{\"_index\":\"" + std::string(2000, 'x') + "\"}}\n{}\n";
  const BulkScanner s = Scan(body, 100);
  // Forty-one items: the overlong action line still counts, and its "{}" source is not taken for
  // an action.
  EXPECT_EQ(s.Items(), 41u);
  std::string out;
  EXPECT_FALSE(s.AppendActions(out, 0, 10000));
  // The overlong line's action is unknown and shows as '?'.
  EXPECT_EQ(out, " index ?");
  out.clear();
  // Only the first sixteen distinct indices met, "i0" to "i15", are kept, and true reports that
  // some were left out.
  EXPECT_TRUE(s.AppendIndices(out, 10000));
  EXPECT_EQ(out.find("i16"), std::string::npos);
  EXPECT_NE(out.find("i15"), std::string::npos);
  out.clear();
  // With an 8-byte limit, only "i0,i1" is written and the cut is reported.
  EXPECT_TRUE(s.AppendIndices(out, 8));
  EXPECT_EQ(out, "i0,i1");

  // A body cut inside its last line: that line is no action.
  BulkScanner partial;
  // MarkPartial is called before Finish, so the unterminated last line is not counted as an
  // action.
  partial.Reset();
  partial.Feed("{\"delete\":{}}\n{\"index\":{\"_in");
  partial.MarkPartial();
  partial.Finish();
  EXPECT_EQ(partial.Items(), 1u);
  out.clear();
  EXPECT_TRUE(partial.AppendActions(out, 0, 100));
  EXPECT_EQ(out, " delete");
  EXPECT_TRUE(partial.Partial());
}

// Literals become '?', a literal list in IN folds to (?), whitespace runs collapse to one space,
// and a minus sign stays outside the mark. A SQL identifier in double quotes stays, while an ES|QL
// string in double quotes is a literal. 'it''s' and a triple-quoted EQL string are one literal
// each.
TEST(QueryShapeTest, QueryTextsKeepTheirStatementWithLiteralsAsMarks) {
  struct Case {
    ShapeKind kind;
    std::string body;
    std::string digest;
  };
  const Case cases[] = {
      {ShapeKind::kSql,
       R"({"query":"SELECT a FROM \"logs\" WHERE b = 'x' AND c IN (1, 2,3) AND d > -2.5","fetch_size":5})",
       R"( SELECT a FROM "logs" WHERE b = ? AND c IN (?) AND d > -?)"},
      {ShapeKind::kSql, R"({"query":"SELECT  a1\n FROM t WHERE s = 'it''s'"})",
       " SELECT a1 FROM t WHERE s = ?"},
      {ShapeKind::kQueryText, R"({"query":"FROM logs | WHERE host IN (\"a\", \"b\") | LIMIT 10"})",
       " FROM logs | WHERE host IN (?) | LIMIT ?"},
      {ShapeKind::kQueryText,
       R"({"query":"sequence [process where pid == 1] [file where path == \"\"\"c:\\x\"\"\"]"})",
       " sequence [process where pid == ?] [file where path == ?]"},
      // A cursor's next page has no query: nothing is added.
      {ShapeKind::kSql, R"({"cursor":"sDXF1ZXJ5"})", ""},
  };
  for (Case c : cases) {
    PadForJson(c.body);
    std::string out;
    EXPECT_FALSE(AppendQueryTextDigest(c.kind, c.body, true, out, 0, kMaxShapeDigestBytes)) << c.body;
    EXPECT_EQ(out, c.digest) << c.body;
  }
  // A limit of 10 bytes cuts the statement to " SELECT a," and returns true.
  std::string body = R"({"query":"SELECT a, b, c FROM t"})";
  PadForJson(body);
  std::string out;
  EXPECT_TRUE(AppendQueryTextDigest(ShapeKind::kSql, body, true, out, 0, 10));
  EXPECT_EQ(out, " SELECT a,");
}

TEST(QueryShapeTest, KindsOfShapedEndpoints) {
  struct Case {
    const char* path;
    ShapeKind kind;
  };
  // Scroll and async-search continuations get no shape, while search templates are shaped like
  // searches and msearch templates like msearch.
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
      {"/logs/_msearch/template", ShapeKind::kMsearch},
      {"/logs/_search/template", ShapeKind::kSearch},
      {"/logs/_async_search", ShapeKind::kSearch},
      {"/_async_search/FmRsb2dz", ShapeKind::kNone},
      {"/_sql", ShapeKind::kSql},
      {"/_query", ShapeKind::kQueryText},
      {"/logs/_eql/search", ShapeKind::kQueryText},
      {"/_bulk", ShapeKind::kBulk},
      {"/logs/_bulk", ShapeKind::kBulk},
      {"/logs/_doc/1", ShapeKind::kNone},
      {"/_all/_search", ShapeKind::kSearch},
      {"/_cluster/health", ShapeKind::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(ShapeKindOf(EsPath(c.path)), c.kind) << c.path;
  // Continuation paths have no shape, but their answers carry hits.
  for (const char* path :
       {"/_search/scroll", "/_search/scroll/DXF1", "/_async_search/FmRsb2dz", "/_eql/search/FjZ0"})
    EXPECT_TRUE(AnswerCarriesHits(EsPath(path))) << path;
  for (const char* path : {"/logs/_search", "/_cluster/health", "/logs/_doc/1"})
    EXPECT_FALSE(AnswerCarriesHits(EsPath(path))) << path;
}

}  // namespace
}  // namespace qv::es
