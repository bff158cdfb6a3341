#include "http/http_head.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::http {
namespace {

TEST(HttpHeadTest, FindsTheEndOfAHeadWhateverTheLineEnds) {
  struct Case {
    std::string data;
    std::size_t from;
    std::size_t end;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 0, 27},
      {"GET / HTTP/1.1\n\nbody", 0, 16},
      {"GET / HTTP/1.1\r\nHost: a\r\n", 0, std::string::npos},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", 0, std::string::npos},
      // An end split across two pieces is found when the search starts three bytes back.
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 24, 27},
      {"\r\n\r\n", 0, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindHeadEnd(c.data, c.from), c.end) << c.data;
  }
}

TEST(HttpHeadTest, RecognisesMessageStarts) {
  EXPECT_TRUE(LooksLikeRequestStart("GET /_search HTTP/1.1"));
  EXPECT_TRUE(LooksLikeRequestStart("DELETE /logs"));
  EXPECT_TRUE(LooksLikeRequestStart("OPTIONS * HTTP/1.1"));
  EXPECT_FALSE(LooksLikeRequestStart("GET"));            // too short to tell
  EXPECT_FALSE(LooksLikeRequestStart("GETS /"));         // not a method
  EXPECT_FALSE(LooksLikeRequestStart("get /"));          // methods are case-sensitive
  EXPECT_FALSE(LooksLikeRequestStart("{\"query\":1}"));  // a body
  EXPECT_TRUE(LooksLikeResponseStart("HTTP/1.1 200 OK"));
  EXPECT_FALSE(LooksLikeResponseStart("HTTP/2 200"));
}

TEST(HttpHeadTest, ParsesRequestHeadsAndTheFieldsTheDecoderUses) {
  HttpHead h;
  ASSERT_TRUE(ParseRequestHead(
      "POST /logs/_search?q=x HTTP/1.1\r\nhost: es\r\nCONTENT-LENGTH: 12\r\nContent-Encoding: gzip\r\n"
      "Authorization: Basic dTpw\r\nUser-Agent: curl/8\r\nX-Opaque-Id: job-7\r\nConnection: keep-alive, "
      "Close\r\n\r\n",
      h));
  EXPECT_EQ(h.method, HttpMethod::kPost);
  EXPECT_EQ(h.target, "/logs/_search?q=x");
  EXPECT_EQ(h.requestLine, "POST /logs/_search?q=x HTTP/1.1");
  EXPECT_FALSE(h.http10);
  EXPECT_TRUE(h.hasContentLength);
  EXPECT_EQ(h.contentLength, 12u);
  EXPECT_EQ(h.coding, ContentCoding::kGzip);
  EXPECT_EQ(h.authorization, "Basic dTpw");
  EXPECT_EQ(h.userAgent, "curl/8");
  EXPECT_EQ(h.opaqueId, "job-7");
  EXPECT_TRUE(h.connectionClose);

  ASSERT_TRUE(
      ParseRequestHead("PUT /x HTTP/1.0\nTransfer-Encoding: gzip, chunked\nContent-Encoding: br\n\n", h));
  EXPECT_TRUE(h.http10);
  EXPECT_TRUE(h.chunked);
  EXPECT_EQ(h.coding, ContentCoding::kOther);
}

TEST(HttpHeadTest, RefusesMalformedHeads) {
  const char* requests[] = {
      "FETCH / HTTP/1.1\r\n\r\n",                                           // unknown method
      "GET  HTTP/1.1\r\n\r\n",                                              // no target
      "GET / HTTP/2.0\r\n\r\n",                                             // not HTTP/1.x
      "GET /a b HTTP/1.1\r\n\r\n",                                          // space in the target
      "GET / HTTP/1.1\r\nno colon here\r\n\r\n",                            // field without a colon
      "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",                              // space in a field name
      "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",                      // bad length
      "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",  // conflicting lengths
      "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",  // a request body of unknown length
  };
  HttpHead h;
  for (const char* r : requests) EXPECT_FALSE(ParseRequestHead(r, h)) << r;

  const char* responses[] = {"HTTP/1.1 20 OK\r\n\r\n", "HTTP/1.1 2000 OK\r\n\r\n", "HTTP/1.1 abc\r\n\r\n",
                             "HTTP/3 200 OK\r\n\r\n", "HTTP/1.1 099 Odd\r\n\r\n"};
  for (const char* r : responses) EXPECT_FALSE(ParseResponseHead(r, h)) << r;
}

TEST(HttpHeadTest, ParsesStatusLines) {
  HttpHead h;
  ASSERT_TRUE(ParseResponseHead("HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n", h));
  EXPECT_EQ(h.status, 404);
  EXPECT_TRUE(h.hasContentLength);
  ASSERT_TRUE(ParseResponseHead("HTTP/1.0 200\r\n\r\n", h));  // no reason phrase
  EXPECT_EQ(h.status, 200);
  EXPECT_TRUE(h.http10);
  EXPECT_FALSE(h.hasContentLength);
  // An answer may carry a transfer coding without chunked: its body then ends with the close.
  ASSERT_TRUE(ParseResponseHead("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", h));
  EXPECT_FALSE(h.chunked);
}

}  // namespace
}  // namespace qv::http
