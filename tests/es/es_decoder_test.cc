/*
 * End-to-end tests of the Elasticsearch decoding handler over written captures. Conv builds one
 * connection's segments with sequence and acknowledgement numbers that follow the payloads. Decode
 * writes them to a capture, runs a sniffer with NewEsDecodingHandlerFactory and drains the events,
 * connection events and counters. Describe then turns each event into one comparable line. Capture
 * index i is timed at SegTime(i), one millisecond apart, so an exchange lasts from its first
 * request segment's index to its last answer segment's index. HandlerTest and the budget test feed
 * single packets straight into handlers to watch what a connection keeps between segments.
 */
#include "es/es_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/ident.h"
#include "support/deflate.h"
#include "tcp/tcp_test_support.h"

namespace qv::es {
namespace {

using tcp::testing::Seg;
using tcp::testing::SegTime;

// ---- Conversations and runs.

// The segments of one client connection, sequence and acknowledgement numbers following the payloads.
class Conv {
 public:
  // The client number is passed with every segment this conversation writes.
  explicit Conv(int client = 0) : client_(client) {}

  // The SYN takes sequence number cseq_ - 1, so the first payload byte sits at cseq_. With the
  // defaults the SYN is 999 and the SYN-ACK 69999 acknowledging 1000, and the handshake fills
  // capture indices 0 to 2.
  Conv& Open() {
    segs_.push_back({'c', "S", cseq_ - 1, 0, "", client_});
    segs_.push_back({'s', "SA", sseq_ - 1, cseq_, "", client_});
    segs_.push_back({'c', "A", cseq_, sseq_, "", client_});
    return *this;
  }
  // Client segments, one per piece.
  Conv& C(std::vector<std::string> pieces) {
    for (auto& p : pieces) {
      segs_.push_back({'c', "PA", cseq_, sseq_, p, client_});
      cseq_ += static_cast<std::uint32_t>(p.size());
    }
    return *this;
  }
  // Server segments, one per piece.
  Conv& S(std::vector<std::string> pieces) {
    for (auto& p : pieces) {
      segs_.push_back({'s', "PA", sseq_, cseq_, p, client_});
      sseq_ += static_cast<std::uint32_t>(p.size());
    }
    return *this;
  }
  // Server segments sent before the server had the last `unacked` client bytes.
  Conv& SEarly(std::vector<std::string> pieces, std::uint32_t unacked) {
    for (auto& p : pieces) {
      segs_.push_back({'s', "PA", sseq_, cseq_ - unacked, p, client_});
      sseq_ += static_cast<std::uint32_t>(p.size());
    }
    return *this;
  }
  Conv& Fin(char dir = 'c') {
    segs_.push_back(dir == 'c' ? Seg{'c', "FA", cseq_, sseq_, "", client_}
                               : Seg{'s', "FA", sseq_, cseq_, "", client_});
    return *this;
  }
  // A reset carries acknowledgement 0 and moves neither sequence number.
  Conv& Rst(char dir) {
    segs_.push_back(dir == 'c' ? Seg{'c', "R", cseq_, 0, "", client_} : Seg{'s', "R", sseq_, 0, "", client_});
    return *this;
  }
  std::vector<Seg>& Segs() { return segs_; }

 private:
  int client_;
  std::uint32_t cseq_ = 1000;
  std::uint32_t sseq_ = 70000;
  std::vector<Seg> segs_;
};

struct Decoded {
  std::vector<std::shared_ptr<query::QueryEvent>> events;
  DecodeCountsSnapshot counts;
  std::vector<tcp::ConnectionState> connEvents;
};

// textBytes bounds an event's text and bodyHeadBytes the head of a body kept for reading. queue is
// the event channel's capacity, so a small queue makes later events drop.
struct RunOpts {
  tcp::CapSyncMode mode = tcp::CapSyncMode::Sync;
  std::size_t textBytes = 16 * 1024;
  std::size_t bodyHeadBytes = 64 * 1024;
  std::size_t queue = 1000;
};

// Runs a sniffer with the decoding handlers over a capture of `segs` written by the capture writer.
Decoded Decode(const std::vector<Seg>& segs, const RunOpts& o = {}) {
  // n gives each run's sniffer a name of its own; the clock and the worker pool are shared by
  // every run in the process.
  static std::atomic<int> n{0};
  static FakeClock clock;
  static auto pool = std::make_shared<tcp::WorkerPool>(2, "es-test-tasks");
  auto events = MakeChan<std::shared_ptr<query::QueryEvent>>(o.queue);
  auto counters = std::make_shared<DecodeCounters>();
  // Connection events get a channel large enough that none is lost before it is drained below.
  auto connEvents = MakeChan<tcp::ConnectionState>(10000);
  auto sniffer = tcp::TcpConnectionSniffer::New(
      "es-decode-" + std::to_string(n++), tcp::testing::OpenCapture(tcp::testing::WriteCapture(segs)),
      {*tcp::TcpAddr::FromText(tcp::testing::kServerIp, tcp::testing::kServerPort)},
      NewEsDecodingHandlerFactory({.events = events,
                                   .counters = counters,
                                   .bodyHeadBytes = o.bodyHeadBytes,
                                   .textBytes = o.textBytes}),
      true);
  sniffer->SetSyncMode(o.mode);
  sniffer->SetConnectionEvent(connEvents);
  sniffer->SetTaskRuntime(pool, clock);
  sniffer->Run(100);
  Decoded d;
  while (auto e = events->TryRecv()) d.events.push_back(*e);
  while (auto e = connEvents->TryRecv()) d.connEvents.push_back(*e);
  // Counters are read after both channels are drained.
  d.counts = counters->Snapshot();
  return d;
}

// One line per event: digest, verb, database, error, duration in ms, text.
std::string Describe(const query::QueryEvent& e) {
  return std::string(e.Digest()) + " | " + std::string(e.Verb()) + " | " + std::string(e.Database()) + " | " +
         std::string(e.Error()) + " | " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(e.Duration()).count()) +
         "ms | " + std::string(e.Text());
}

std::vector<std::string> Describe(const Decoded& d) {
  std::vector<std::string> out;
  for (const auto& e : d.events) out.push_back(Describe(*e));
  return out;
}

// Builds a request with a Host field plus the extra fields. Content-Length appears only for a
// non-empty body, so Req("GET /") is the 28 bytes "GET / HTTP/1.1\r\nHost: es\r\n\r\n".
std::string Req(const std::string& line, const std::string& body = "", const std::string& fields = "") {
  std::string head = line + " HTTP/1.1\r\nHost: es\r\n" + fields;
  if (!body.empty()) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return head + "\r\n" + body;
}

// Answers always carry a lowercase content-length, 0 for an empty body, and the reason phrase X,
// so their framing never depends on the close.
std::string Rsp(int status, const std::string& body = "", const std::string& fields = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + fields +
         "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Gzip(const std::string& text) { return qv::testing::Deflate(text, 31); }

// `gaps` of the `lost` were lost to capture gaps; `uncaptured` bytes were acknowledged, never seen.
DecodeCountsSnapshot Counts(std::uint64_t decoded, std::uint64_t lost, std::uint64_t unparseable = 0,
                            std::uint64_t gaps = 0, std::uint64_t uncaptured = 0) {
  DecodeCountsSnapshot s;
  s.exchangesDecoded = decoded;
  s.exchangesLost = lost;
  s.unparseableMessages = unparseable;
  s.exchangesLostToGaps = gaps;
  s.bytesUncaptured = uncaptured;
  return s;
}

// The counts a test pins; bytes skipped and drops are checked where they matter.
DecodeCountsSnapshot Pinned(DecodeCountsSnapshot s) {
  s.bytesSkipped = 0;
  s.eventsDropped = 0;
  return s;
}

// ---- Tests.

TEST(EsDecoderTest, AnExchangeBecomesAQueryEventWithEveryField) {
  // "jane:s3cret" in base64.
  Conv c;
  c.Open()
      .C({Req("POST /logs/_search?size=1", "{\"size\":10}",
              "Authorization: Basic amFuZTpzM2NyZXQ=\r\nUser-Agent: app/1.0\r\nX-Opaque-Id: job-7\r\n")})
      .S({Rsp(200, "{}")})
      .Fin();
  Decoded d = Decode(c.Segs());
  ASSERT_EQ(d.events.size(), 1u);
  const query::QueryEvent& e = *d.events[0];
  EXPECT_EQ(e.Action(), "query");
  // The index becomes {index}, and the parameter value and the body's number become ?. The body's
  // shape joins the digest after a space.
  EXPECT_EQ(e.Digest(), "POST /{index}/_search?size=? {\"size\":?}");
  EXPECT_EQ(e.QueryID(), host::IDFromString(e.Digest()));
  EXPECT_EQ(e.Verb(), "search");
  EXPECT_EQ(e.Database(), "logs");
  EXPECT_EQ(e.User(), "jane");
  EXPECT_EQ(e.ApplicationName(), "app/1.0");
  // The origin is the client side of the connection.
  EXPECT_EQ(e.Origin(), "10.0.0.9:40000");
  EXPECT_EQ(e.Text(), "POST /logs/_search?size=1 HTTP/1.1\n{\"size\":10}");
  EXPECT_FALSE(e.TextIsEmpty());
  ASSERT_EQ(e.Tags().size(), 1u);
  EXPECT_EQ(e.Tags()[0], (query::Tag{"opaque_id", "job-7"}));
  // The event is stamped at the request's segment, capture index 3 after the handshake, and lasts
  // 1 ms until the answer at index 4.
  EXPECT_EQ(e.Timestamp(), SegTime(3));
  EXPECT_EQ(e.Duration(), std::chrono::milliseconds(1));
  EXPECT_EQ(e.Error(), "");
  EXPECT_FALSE(e.DigestIsTruncated());
  // One exchange decoded and none lost; skipped bytes are checked on their own on the next line,
  // since Pinned zeroes them.
  EXPECT_EQ(Pinned(d.counts), Counts(1, 0));
  EXPECT_EQ(d.counts.bytesSkipped, 0u);
}

TEST(EsDecoderTest, UsersComeFromBasicCredentialsOrApiKeysNeverWithTheSecret) {
  struct Case {
    std::string authorization;
    std::string user;
  };
  const Case cases[] = {
      {"Basic amFuZTpzM2NyZXQ=", "jane"},             // jane:s3cret
      {"ApiKey a2V5LWlkOnNlY3JldC1rZXk=", "key-id"},  // key-id:secret-key
      {"Bearer abc.def", ""},
      // A service account's token ("elastic/kibana/token1:secret") is a bearer token: never decoded.
      {"Bearer AAEAAWVsYXN0aWMva2liYW5hL3Rva2VuMTpzZWNyZXQ", ""},
      {"bearer AAEAAWVsYXN0aWMva2liYW5hL3Rva2VuMTpzZWNyZXQ", ""},
      {"Basic bm9jb2xvbg==", ""},  // "nocolon": not credentials
  };
  // Each case is a connection of its own, so no user carries over from one case to the next.
  for (const Case& k : cases) {
    Conv c;
    c.Open()
        .C({Req("GET /_cluster/health", "", "Authorization: " + k.authorization + "\r\n")})
        .S({Rsp(200, "{}")});
    Decoded d = Decode(c.Segs());
    ASSERT_EQ(d.events.size(), 1u) << k.authorization;
    EXPECT_EQ(d.events[0]->User(), k.user) << k.authorization;
    // Neither the credential's text nor the Authorization field reaches the event text, whatever
    // the scheme.
    EXPECT_EQ(d.events[0]->Text().find("secret"), std::string_view::npos);
    EXPECT_EQ(d.events[0]->Text().find("Authorization"), std::string_view::npos);
  }
}

// A named capture, the events it must give as one Describe line each, and the pinned counters.
struct FramingCase {
  const char* name;
  std::vector<Seg> segs;
  std::vector<std::string> events;
  DecodeCountsSnapshot counts;
};

std::vector<FramingCase> FramingCases() {
  std::vector<FramingCase> cases;
  {
    Conv c;
    c.Open()
        .C({"POST /lo", "gs/_search HTTP/1.1\r\nContent-Le", "ngth: 2\r\n\r", "\n{}"})
        .S({"HTTP/1.1 200 OK\r\ncont", "ent-length: 5\r\n\r", "\nhello"});
    cases.push_back({"split heads",
                     c.Segs(),
                     {"POST /{index}/_search {} | search | logs |  | 6ms | "
                      "POST /logs/_search HTTP/1.1\n{}"},
                     Counts(1, 0)});
  }
  {
    Conv c;
    c.Open()
        .C({Req("GET /logs/_search")})
        .S({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1", "0\r\n0123456789ABCDEF\r",
            "\n5;ext=1\r\nabcde", "\r\n0\r\n", "X-Trailer: t\r", "\n\r\n"})
        .C({Req("GET /_cat/health")})
        .S({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"});
    cases.push_back({"chunk sizes split across segments",
                     c.Segs(),
                     {"GET /{index}/_search | search | logs |  | 6ms | GET /logs/_search HTTP/1.1",
                      "GET /_cat/health | cat |  |  | 1ms | GET /_cat/health HTTP/1.1"},
                     Counts(2, 0)});
  }
  {
    Conv c;
    c.Open()
        .C({"POST /_bulk HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "c\r\n{\"in", "dex\":{}}\r\n",
            "3\r\nabc\r\n0\r\n\r\n"})
        .S({Rsp(200, "{\"errors\":false}")});
    cases.push_back({"chunked request body",
                     c.Segs(),
                     // "abc" runs on from the action line: it is not JSON, and its action unknown.
                     {"POST /_bulk ? | bulk |  |  | 4ms | POST /_bulk HTTP/1.1\n{\"index\":{}}abc"},
                     Counts(1, 0)});
  }
  {
    // Both the request and the error answer are compressed. The digest and the text show the
    // inflated body, and the error type is read from the inflated answer.
    const std::string body = Gzip("{\"query\":{\"match_all\":{}}}");
    const std::string errorBody =
        Gzip(R"({"error":{"root_cause":[],"type":"index_not_found_exception"},"status":404})");
    Conv c;
    c.Open()
        .C({Req("POST /nope/_search", body, "Content-Encoding: gzip\r\n")})
        .S({Rsp(404, errorBody, "Content-Encoding: gzip\r\n")});
    cases.push_back({"gzip request and error answer",
                     c.Segs(),
                     {"POST /{index}/_search {\"query\":{\"match_all\":{}}} | search | nope | "
                      "index_not_found_exception | 1ms | "
                      "POST /nope/_search HTTP/1.1\n{\"query\":{\"match_all\":{}}}"},
                     Counts(1, 0)});
  }
  {
    Conv c;
    // The HEAD answer claims 1234 bytes but sends none; reading them as a body would swallow the
    // next answer and shift every later match.
    c.Open()
        .C({Req("HEAD /logs")})
        .S({"HTTP/1.1 200 OK\r\ncontent-length: 1234\r\n\r\n"})
        .C({Req("GET /logs/_count")})
        .S({Rsp(200, "{\"count\":3}")});
    cases.push_back({"HEAD answers have no body",
                     c.Segs(),
                     {"HEAD /{index} | indices | logs |  | 1ms | HEAD /logs HTTP/1.1",
                      "GET /{index}/_count | count | logs |  | 1ms | GET /logs/_count HTTP/1.1"},
                     Counts(2, 0)});
  }
  {
    Conv c;
    // The interim 100 Continue does not end the exchange. The body follows, and the final 201 at
    // index 6 closes it 6 - 3 = 3 ms after the head.
    c.Open()
        .C({"PUT /logs/_doc/1 HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 7\r\n\r\n"})
        .S({"HTTP/1.1 100 Continue\r\n\r\n"})
        .C({"{\"a\":1}"})
        .S({Rsp(201, "{}")});
    cases.push_back(
        {"100-continue",
         c.Segs(),
         {"PUT /{index}/_doc/{id} | index | logs |  | 3ms | PUT /logs/_doc/1 HTTP/1.1\n{\"a\":1}"},
         Counts(1, 0)});
  }
  {
    Conv c;
    // Two requests share one segment and are answered in order. The first pair's answers at
    // indices 4 and 5 give 1 ms and 2 ms; the second pair's answers share index 7 with requests at
    // 6, so 1 ms each. A 404 without an error object is named by its status.
    c.Open()
        .C({Req("GET /a/_doc/1") + Req("GET /b/_doc/2")})
        .S({Rsp(200, "{}")})
        .S({Rsp(404, R"({"_index":"b","found":false})")})
        .C({Req("GET /c/_doc/3") + Req("DELETE /d/_doc/4")})
        .S({Rsp(200, "{}") + Rsp(500, "")});
    cases.push_back({"pipelined requests answered in order",
                     c.Segs(),
                     {"GET /{index}/_doc/{id} | get | a |  | 1ms | GET /a/_doc/1 HTTP/1.1",
                      "GET /{index}/_doc/{id} | get | b | 404 | 2ms | GET /b/_doc/2 HTTP/1.1",
                      "GET /{index}/_doc/{id} | get | c |  | 1ms | GET /c/_doc/3 HTTP/1.1",
                      "DELETE /{index}/_doc/{id} | delete | d | 500 | 1ms | DELETE /d/_doc/4 HTTP/1.1"},
                     Counts(4, 0)});
  }
  {
    Conv c;
    // An HTTP/1.0 answer with no length runs until the server's FIN, so its body spans indices 4
    // and 5. The root path falls in the verb other.
    c.Open()
        .C({Req("GET /")})
        .S({"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"name\"", ":1}"})
        .Fin('s');
    cases.push_back({"a body ended by the close",
                     c.Segs(),
                     {"GET / | other |  |  | 2ms | GET / HTTP/1.1"},
                     Counts(1, 0)});
  }
  {
    Conv c;
    // 204 and 304 answers end at their head though they carry no length; the 503 with an empty
    // body is named by its status.
    c.Open()
        .C({Req("DELETE /logs/_doc/1")})
        .S({"HTTP/1.1 204 No Content\r\n\r\n"})
        .C({Req("GET /logs/_doc/1", "", "If-None-Match: x\r\n")})
        .S({"HTTP/1.1 304 Not Modified\r\n\r\n"})
        .C({Req("GET /_cluster/health")})
        .S({Rsp(503, "")});
    cases.push_back({"204 and 304 without body, an error without one",
                     c.Segs(),
                     {"DELETE /{index}/_doc/{id} | delete | logs |  | 1ms | DELETE /logs/_doc/1 HTTP/1.1",
                      "GET /{index}/_doc/{id} | get | logs |  | 1ms | GET /logs/_doc/1 HTTP/1.1",
                      "GET /_cluster/health | cluster |  | 503 | 1ms | GET /_cluster/health HTTP/1.1"},
                     Counts(3, 0)});
  }
  {
    Conv c;
    // A security user's body holds a password, so the text keeps the request line alone and the
    // user name in the path becomes {name}.
    c.Open()
        .C({Req("PUT /_security/user/jane", "{\"password\":\"s3cret\"}")})
        .S({Rsp(200, "{\"created\":true}")});
    cases.push_back({"bodies with credentials stay out of the text",
                     c.Segs(),
                     {"PUT /_security/user/{name} | other |  |  | 1ms | PUT /_security/user/jane HTTP/1.1"},
                     Counts(1, 0)});
  }
  return cases;
}

TEST(EsDecoderTest, FramesEveryKindOfMessage) {
  for (const FramingCase& fc : FramingCases()) {
    // Every case runs in both capture sync modes and must decode the same way in each.
    for (tcp::CapSyncMode mode : {tcp::CapSyncMode::Sync, tcp::CapSyncMode::Async}) {
      SCOPED_TRACE(std::string(fc.name) + (mode == tcp::CapSyncMode::Sync ? " (sync)" : " (async)"));
      Decoded d = Decode(fc.segs, RunOpts{mode});
      EXPECT_EQ(Describe(d), fc.events);
      EXPECT_EQ(Pinned(d.counts), fc.counts);
    }
  }
}

TEST(EsDecoderTest, EventsCarryTheServerTheStatusAndTheBytesOfBothMessages) {
  // Chunk sizes and terminators count toward the answer's bytes, since the whole string's length
  // is expected below.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  // This answer has no length and ends at the server's FIN.
  const std::string closed = "HTTP/1.0 200 OK\r\n\r\n{\"name\":1}";
  Conv c;
  c.Open()
      .C({Req("POST /logs/_search", "{}")})
      .S({Rsp(404, "{\"error\":{\"type\":\"index_not_found_exception\"}}")})
      .C({"GET /_cat/health HTTP/1.1\r\n", "Host: es\r\n\r\n"})
      .S({chunked.substr(0, 20), chunked.substr(20)})
      .C({Req("DELETE /logs/_doc/1")})
      .S({"HTTP/1.1 204 No Content\r\n\r\n"})
      .C({Req("GET /")})
      .S({closed})
      .Fin('s');
  struct Want {
    int status;
    std::size_t request, response;
  };
  // Byte counts are those of the whole messages, heads and framing included.
  const Want want[] = {
      {404, Req("POST /logs/_search", "{}").size(),
       Rsp(404, "{\"error\":{\"type\":\"index_not_found_exception\"}}").size()},
      {200, Req("GET /_cat/health").size(), chunked.size()},
      {204, Req("DELETE /logs/_doc/1").size(), std::string("HTTP/1.1 204 No Content\r\n\r\n").size()},
      {200, Req("GET /").size(), closed.size()},
  };
  for (tcp::CapSyncMode mode : {tcp::CapSyncMode::Sync, tcp::CapSyncMode::Async}) {
    const Decoded d = Decode(c.Segs(), RunOpts{mode});
    ASSERT_EQ(d.events.size(), std::size(want));
    for (std::size_t i = 0; i < d.events.size(); ++i) {
      SCOPED_TRACE(i);
      const auto* x = dynamic_cast<const query::HttpExchange*>(d.events[i].get());
      ASSERT_NE(x, nullptr);
      EXPECT_EQ(x->Status(), want[i].status);
      EXPECT_EQ(x->RequestBytes(), want[i].request);
      EXPECT_EQ(x->ResponseBytes(), want[i].response);
      EXPECT_EQ(x->Server(), "10.0.0.5:9200");
    }
  }
}

// Two exchanges, the first with a request and an answer of three segments each (indices 3-5, 6-8),
// the second one segment each (indices 9, 10).
Conv TwoExchanges() {
  Conv c;
  c.Open()
      .C({"POST /logs/_search HTTP/1.1\r\nContent-Length: 11\r\n\r\n", "{\"a\":", "\"bcd\"}"})
      .S({"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n", "01234", "56789"})
      .C({Req("GET /_count")})
      .S({Rsp(200, "{}")});
  return c;
}

// The first exchange as decoded when its first request segment is at index `start` of the capture and
// the last answer segment at `end`.
std::string First(int start = 3, int end = 8) {
  return "POST /{index}/_search {\"a\":?} | search | logs |  | " + std::to_string(end - start) +
         "ms | POST /logs/_search HTTP/1.1\n{\"a\":\"bcd\"}";
}
// The second exchange: one request segment and one answer segment, 1 ms apart.
const std::string kSecond = "GET /_count | count |  |  | 1ms | GET /_count HTTP/1.1";

TEST(EsDecoderTest, ReorderedAndRetransmittedSegmentsAreReadOnceInOrder) {
  struct Case {
    const char* name;
    std::function<void(std::vector<Seg>&)> change;
    std::string first;
  };
  // Each change rearranges TwoExchanges, and the first event's duration follows the new indices of
  // its first request segment and last answer segment. Swapping 7 and 8 ends the answer at 7 (4
  // ms); rotating 3 to 5 moves the request head to index 5 (3 ms).
  const Case cases[] = {
      {"request segments swapped", [](auto& s) { std::swap(s[4], s[5]); }, First()},
      {"answer segments swapped", [](auto& s) { std::swap(s[7], s[8]); }, First(3, 7)},
      {"first request segment last",
       [](auto& s) { std::rotate(s.begin() + 3, s.begin() + 4, s.begin() + 6); }, First(5, 8)},
      {"first answer segment after the second", [](auto& s) { std::swap(s[6], s[7]); }, First()},
      {"retransmissions after later segments",
       [](auto& s) {
         const Seg req = s[4];
         const Seg rsp = s[6];
         // A copy of the second request segment goes in at index 6, pushing the answer to indices
         // 7 to 9. A copy of the answer head then goes in at 9, pushing the last answer segment to
         // 10, hence First(3, 10).
         s.insert(s.begin() + 6, req);
         s.insert(s.begin() + 9, rsp);
       },
       First(3, 10)},
      {"a retransmission overlapping the next segment",
       [](auto& s) {
         // The copy starts 2 bytes before the third request segment, carrying the second's last 2
         // bytes and the third's first 3. It goes in ahead of the third, so the answer now ends at
         // index 9.
         Seg overlap = s[5];
         overlap.seq -= 2;
         overlap.payload = s[4].payload.substr(s[4].payload.size() - 2) + s[5].payload.substr(0, 3);
         s.insert(s.begin() + 5, overlap);
       },
       First(3, 9)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Conv c = TwoExchanges();
    k.change(c.Segs());
    Decoded d = Decode(c.Segs());
    EXPECT_EQ(Describe(d), (std::vector<std::string>{k.first, kSecond}));
    // Retransmitted and reordered copies add no exchange and count as no loss.
    EXPECT_EQ(Pinned(d.counts), Counts(2, 0));
  }
}

TEST(EsDecoderTest, LostPayloadDropsTheExchangeAndTheNextOneIsDecoded) {
  struct Case {
    const char* name;
    std::function<void(Conv&)> build;
    std::vector<std::string> events;
    DecodeCountsSnapshot counts;
  };
  const Case cases[] = {
      {"a gap in the middle of a request body",
       [](Conv& c) {
         c = TwoExchanges();
         // Index 4 holds {"a":, 5 bytes, so the first exchange is lost to a gap and those 5
         // acknowledged bytes count as uncaptured.
         c.Segs().erase(c.Segs().begin() + 4);
       },
       {kSecond},
       Counts(1, 1, 0, 1, 5)},
      {"a gap in the middle of an answer body",
       [](Conv& c) {
         c = TwoExchanges();
         // Index 7 is the answer's 01234: again one gap loss and 5 uncaptured bytes.
         c.Segs().erase(c.Segs().begin() + 7);
       },
       {kSecond},
       Counts(1, 1, 0, 1, 5)},
      {"a late retransmission of an answer segment",
       [](Conv& c) {
         // A retransmitted answer segment comes after the next request: the decoder has read it
         // already and reads on.
         c.Open().C({Req("GET /a/_doc/1")}).S({"HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\n", "{}{}"});
         // late copies the answer's body segment {}{} before more segments are appended.
         const Seg late = c.Segs()[c.Segs().size() - 2];
         c.C({Req("GET /b/_doc/2")});
         // The copy arrives after the next request; having been read already, it is passed over,
         // and both exchanges still last 2 ms.
         c.Segs().push_back(late);
         c.S({Rsp(200, "{}")}).C({Req("GET /_count")}).S({Rsp(200, "{}")});
       },
       {"GET /{index}/_doc/{id} | get | a |  | 2ms | GET /a/_doc/1 HTTP/1.1",
        "GET /{index}/_doc/{id} | get | b |  | 2ms | GET /b/_doc/2 HTTP/1.1", kSecond},
       Counts(3, 0)},
      {"a request without an answer",
       [](Conv& c) { c.Open().C({Req("GET /_search")}).Fin(); },
       {},
       Counts(0, 1)},
      {"a RST in the middle of an answer",
       [](Conv& c) {
         // The answer promised 100 bytes and the reset cuts it after 1, so the exchange is lost,
         // though not to a gap.
         c.Open().C({Req("GET /_search")}).S({"HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n{"}).Rst('s');
       },
       {},
       Counts(0, 1)},
      {"an answer without a request",
       [](Conv& c) {
         // Joined in the middle of a connection: the tail of a request, its answer, then an exchange.
         c.C({"\"tail\":1}"}).S({Rsp(200, "{}")}).C({Req("GET /_count")}).S({Rsp(200, "{}")});
       },
       {kSecond},
       Counts(1, 1)},
      {"a head that is not HTTP",
       [](Conv& c) {
         // An HTTP/9.9 head counts as unparseable and its exchange as lost, yet the next exchange
         // decodes normally.
         c.Open().C({"GET / HTTP/9.9\r\n\r\n"}).S({Rsp(400, "")}).C({Req("GET /_count")}).S({Rsp(200, "{}")});
       },
       {kSecond},
       Counts(1, 1, 1)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Conv c;
    // build fills the empty Conv, either by replacing it or by appending segments; cases without
    // Open begin in the middle of a connection.
    k.build(c);
    Decoded d = Decode(c.Segs());
    EXPECT_EQ(Describe(d), k.events);
    EXPECT_EQ(Pinned(d.counts), k.counts);
  }
}

TEST(EsDecoderTest, AnswersSentBeforeTheServerHadTheWholeRequestAreDecoded) {
  // The second request's size is how many client bytes the first answer leaves unacknowledged.
  const std::string second = Req("GET /b/_doc/2");
  // A 10-byte body is announced; only 5 bytes arrive before the server's 413.
  const std::string upload = "PUT /a/_doc/1 HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  // A 4-byte body behind Expect: 100-continue, 2 bytes of which are sent before the interim
  // answer.
  const std::string expect = "PUT /a/_doc/1 HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";
  struct Case {
    const char* name;
    std::function<void(Conv&)> build;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"pipelined answers",
       [&](Conv& c) {
         // The first answer acknowledges only the first request. With the requests at indices 3
         // and 4 and the answers at 5 and 6, both exchanges take 2 ms.
         c.Open()
             .C({Req("GET /a/_doc/1"), second})
             .SEarly({Rsp(200, "{}")}, second.size())
             .S({Rsp(404, "{}")});
       },
       {"GET /{index}/_doc/{id} | get | a |  | 2ms | GET /a/_doc/1 HTTP/1.1",
        "GET /{index}/_doc/{id} | get | b | 404 | 2ms | GET /b/_doc/2 HTTP/1.1"}},
      {"an early error during an upload",
       [&](Conv& c) {
         // The 413 comes after 01234 at index 4, so the text keeps those 5 bytes; the later 56789
         // completes the announced body and starts no request.
         c.Open().C({upload, "01234"}).SEarly({Rsp(413, "")}, 5).C({"56789"});
       },
       {"PUT /{index}/_doc/{id} | index | a | 413 | 2ms | PUT /a/_doc/1 HTTP/1.1\n01234"}},
      {"a 100 Continue after the body started",
       [&](Conv& c) {
         // Head at 3, ab at 4, the 100 Continue at 5, cd at 6 and the 201 at 7: 4 ms and a body of
         // abcd.
         c.Open()
             .C({expect, "ab"})
             .SEarly({"HTTP/1.1 100 Continue\r\n\r\n"}, 2)
             .C({"cd"})
             .S({Rsp(201, "{}")});
       },
       {"PUT /{index}/_doc/{id} | index | a |  | 4ms | PUT /a/_doc/1 HTTP/1.1\nabcd"}},
  };
  for (const Case& k : cases) {
    for (tcp::CapSyncMode mode : {tcp::CapSyncMode::Sync, tcp::CapSyncMode::Async}) {
      SCOPED_TRACE(std::string(k.name) + (mode == tcp::CapSyncMode::Sync ? " (sync)" : " (async)"));
      Conv c;
      k.build(c);
      // The next exchange on the connection is read as usual.
      c.C({Req("GET /_count")}).S({Rsp(200, "{}")});
      Decoded d = Decode(c.Segs(), RunOpts{mode});
      std::vector<std::string> want = k.events;
      want.push_back("GET /_count | count |  |  | 1ms | GET /_count HTTP/1.1");
      EXPECT_EQ(Describe(d), want);
      // Every case must decode with nothing lost.
      EXPECT_EQ(Pinned(d.counts), Counts(want.size(), 0));
    }
  }
}

TEST(EsDecoderTest, PipelinesDeeperThanTheEventBoundKeepAnswersOnTheirRequests) {
  // A HEAD, then more GETs than the events a connection holds, all before the first answer: the
  // oldest events go, but every answer still meets its own request (the HEAD answer has no body).
  const int gets = static_cast<int>(kMaxPendingRequests) + 2;
  Conv c;
  c.Open().C({Req("HEAD /h")});
  for (int i = 1; i <= gets; ++i) c.C({Req("GET /i/_doc/" + std::to_string(i))});
  // The HEAD answer claims 40 bytes and sends none; reading them would take the start of the next
  // answer.
  c.S({"HTTP/1.1 200 OK\r\ncontent-length: 40\r\n\r\n"});
  for (int i = 1; i <= gets; ++i) c.S({Rsp(404, R"({"error":{"type":"e)" + std::to_string(i) + R"("}})")});
  c.C({Req("GET /_count")}).S({Rsp(200, "{}")});
  Decoded d = Decode(c.Segs());
  const std::size_t kept = kMaxPendingRequests;
  ASSERT_EQ(d.events.size(), kept + 1);
  // The HEAD and the first GETs lost their events; the rest carry their own answers' errors.
  for (std::size_t k = 0; k < kept; ++k) {
    // The first kept event is GET gets - kept + 1, that is GET 3, and each carries the error type
    // e<n> of its own answer.
    const std::string n = std::to_string(gets - static_cast<int>(kept) + 1 + static_cast<int>(k));
    EXPECT_EQ(d.events[k]->Text(), "GET /i/_doc/" + n + " HTTP/1.1");
    EXPECT_EQ(d.events[k]->Error(), "e" + n);
  }
  EXPECT_EQ(d.events[kept]->Text(), "GET /_count HTTP/1.1");
  // Lost is gets + 1 - kept: the 3 pipelined requests whose events went.
  EXPECT_EQ(Pinned(d.counts), Counts(kept + 1, gets + 1 - kept));
}

TEST(EsDecoderTest, TlsClientsAreGivenUp) {
  Conv c;
  c.Open()
      .C({std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)})
      .S({"\x16\x03\x03 server hello"});
  Decoded d = Decode(c.Segs());
  // These bytes yield no event, and ConnEncrypted appears among the connection events.
  EXPECT_TRUE(d.events.empty());
  EXPECT_NE(std::find(d.connEvents.begin(), d.connEvents.end(), tcp::ConnectionState::ConnEncrypted),
            d.connEvents.end());
}

TEST(EsDecoderTest, TextsAreBoundedAndAFullQueueDropsEvents) {
  const std::string body(5000, 'b');
  Conv c;
  c.Open();
  // Three exchanges, each with a 5000-byte body.
  for (int i = 0; i < 3; ++i) c.C({Req("POST /logs/_doc", body)}).S({Rsp(201, "{}")});
  RunOpts o;
  o.textBytes = 1024;
  o.queue = 1;
  Decoded d = Decode(c.Segs(), o);
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0]->Text().size(), 1024u);
  // The request line and newline take 25 bytes, leaving 999 bytes of body within the 1024 bound.
  EXPECT_EQ(d.events[0]->Text(), "POST /logs/_doc HTTP/1.1\n" + body.substr(0, 1024 - 25));
  EXPECT_EQ(d.counts.exchangesDecoded, 3u);
  // With a queue of one the other two events drop, yet all three exchanges count as decoded.
  EXPECT_EQ(d.counts.eventsDropped, 2u);
}

TEST(EsDecoderTest, AnAnswerTailTheCaptureMissedIsAGapLossWithItsBytes) {
  Conv c = TwoExchanges();
  // The answer's last segment never captured: the next request acknowledges its 5 bytes.
  c.Segs().erase(c.Segs().begin() + 8);
  Decoded d = Decode(c.Segs());
  EXPECT_EQ(Describe(d), std::vector<std::string>{kSecond});
  // One exchange decoded, one lost to a gap, 5 uncaptured bytes.
  EXPECT_EQ(Pinned(d.counts), Counts(1, 1, 0, 1, 5));
}

// Each item is an index action line and a one-member source line, so n items make 2n lines.
std::string BulkBody(int items) {
  std::string body;
  for (int i = 0; i < items; ++i)
    body += "{\"index\":{\"_index\":\"logs\"}}\n{\"n\":" + std::to_string(i) + "}\n";
  return body;
}

// The reference cast throws std::bad_cast if the event carries no internal fields.
std::map<std::string, std::string> Internal(const query::QueryEvent& e) {
  return dynamic_cast<const query::QueryEventInternal&>(e).Internal();
}

TEST(EsDecoderTest, ShapedRequestsPastTheirBoundsAreCountedOrMarked) {
  RunOpts small;
  small.bodyHeadBytes = 1024;
  const std::string bulk = BulkBody(200);  // about 7 KiB
  std::vector<std::string> pieces;
  // 1000-byte pieces, so most items lie beyond the 1024-byte kept head.
  for (std::size_t i = 0; i < bulk.size(); i += 1000) pieces.push_back(bulk.substr(i, 1000));
  {
    // Sent as it is: every item is counted, however far past the kept head.
    Conv c;
    // The head goes first, with the body's exact Content-Length.
    pieces.insert(pieces.begin(),
                  "POST /_bulk HTTP/1.1\r\nContent-Length: " + std::to_string(bulk.size()) + "\r\n\r\n");
    c.Open().C(pieces).S({Rsp(200, R"({"took":4,"errors":false,"items":[]})")});
    Decoded d = Decode(c.Segs(), small);
    ASSERT_EQ(d.events.size(), 1u);
    EXPECT_EQ(d.events[0]->Digest(), "POST /_bulk index");
    EXPECT_EQ(d.events[0]->Database(), "logs");
    EXPECT_FALSE(d.events[0]->DigestIsTruncated());
    // All 200 items are counted, though the kept head holds only 1024 bytes.
    EXPECT_EQ(d.events[0]->AffectedRows(), 200u);
    EXPECT_EQ(Internal(*d.events[0]), (std::map<std::string, std::string>{{"took_ms", "4"}}));
  }
  {
    // Compressed: every item is counted too, over all the body inflates to.
    Conv c;
    c.Open()
        .C({Req("POST /_bulk", Gzip(bulk), "Content-Encoding: gzip\r\n")})
        .S({Rsp(200, R"({"took":4,"errors":false,"items":[]})")});
    Decoded d = Decode(c.Segs(), small);
    ASSERT_EQ(d.events.size(), 1u);
    EXPECT_EQ(d.events[0]->Digest(), "POST /_bulk index");
    EXPECT_FALSE(d.events[0]->DigestIsTruncated());
    EXPECT_EQ(d.events[0]->AffectedRows(), 200u);
    EXPECT_EQ(Internal(*d.events[0]), (std::map<std::string, std::string>{{"took_ms", "4"}}));
  }
  {
    // Compressed and cut by the capture's close: the items counted are a bound, the cut line no action.
    const std::string zipped = Gzip(bulk);
    Conv c;
    // Only the first half of the compressed body is sent before the 413, so the item count is
    // partial and the digest is marked truncated.
    c.Open()
        .C({"POST /_bulk HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: " +
            std::to_string(zipped.size()) + "\r\n\r\n" + zipped.substr(0, zipped.size() / 2)})
        .S({Rsp(413, "")});
    Decoded d = Decode(c.Segs(), small);
    ASSERT_EQ(d.events.size(), 1u);
    EXPECT_EQ(d.events[0]->Digest(), "POST /_bulk index");
    EXPECT_TRUE(d.events[0]->DigestIsTruncated());
    EXPECT_GT(d.events[0]->AffectedRows(), 20u);
    EXPECT_LT(d.events[0]->AffectedRows(), 200u);
  }
  {
    // A search body past the head: its shape is cut; an answer past its head has all its hits counted.
    std::string query = "{\"query\":{\"terms\":{\"id\":[";
    // 400 values make a body well past 1024 bytes; the answer below lists 400 hits with a total of
    // 400.
    for (int i = 0; i < 400; ++i) query += (i ? "," : "") + std::to_string(i);
    query += "]}},\"size\":500}";
    std::string answer = R"({"took":31,"timed_out":false,"hits":{"total":{"value":400},"hits":[)";
    for (int i = 0; i < 400; ++i)
      answer += std::string(i ? "," : "") + R"({"_id":")" + std::to_string(i) + R"("})";
    answer += "]}}";
    Conv c;
    c.Open().C({Req("POST /logs/_search", query)}).S({Rsp(200, answer)});
    Decoded d = Decode(c.Segs(), small);
    ASSERT_EQ(d.events.size(), 1u);
    const query::QueryEvent& e = *d.events[0];
    // The shape stops inside the id list, where the kept head ends.
    EXPECT_EQ(e.Digest(), "POST /{index}/_search {\"query\":{\"terms\":{\"id\":[?");
    EXPECT_TRUE(e.DigestIsTruncated());
    EXPECT_EQ(e.ExaminedRows(), 400u);
    EXPECT_EQ(e.SentRows(), 400u);
    EXPECT_EQ(Internal(e), (std::map<std::string, std::string>{{"took_ms", "31"}}));
  }
}

TEST(EsDecoderTest, NoSecretOfARequestReachesTheEvent) {
  const std::string secret = "S3CR3T-VALUE";
  struct Case {
    std::string line;
    std::string body;
    std::string text;  // the text as kept: the request line alone when the body is left out
  };
  const Case cases[] = {
      {"POST /_reindex",
       R"({"source":{"remote":{"host":"http://old:9200","username":"u","password":"S3CR3T-VALUE"},"index":"a"},)"
       R"("dest":{"index":"b"}})",
       "POST /_reindex HTTP/1.1"},
      {"PUT /_watcher/watch/w1",
       R"({"input":{"http":{"request":{"auth":{"basic":{"username":"u","password":"S3CR3T-VALUE"}},)"
       R"("headers":{"Authorization":"ApiKey S3CR3T-VALUE"}}}}})",
       "PUT /_watcher/watch/w1 HTTP/1.1"},
      {"PUT /_inference/text_embedding/e1",
       R"({"service":"x","service_settings":{"api_key":"S3CR3T-VALUE"}})",
       "PUT /_inference/text_embedding/e1 HTTP/1.1"},
      {"PUT /_logstash/pipeline/p1", R"({"pipeline":"output { es { password => \"S3CR3T-VALUE\" } }"})",
       "PUT /_logstash/pipeline/p1 HTTP/1.1"},
      {"PUT /_connector/c1/_configuration", R"({"values":{"secret_value":"S3CR3T-VALUE"}})",
       "PUT /_connector/c1/_configuration HTTP/1.1"},
      {"POST /_fleet/secret", R"({"value":"S3CR3T-VALUE"})", "POST /_fleet/secret HTTP/1.1"},
      {"PUT /_snapshot/backups", R"({"type":"s3","settings":{"bucket":"b","access_key":"S3CR3T-VALUE"}})",
       "PUT /_snapshot/backups HTTP/1.1"},
      {"PUT /_security/user/jane", R"({"password":"S3CR3T-VALUE"})", "PUT /_security/user/jane HTTP/1.1"},
      // Kept bodies: documents and queries, with the values of credential keys blanked at any depth.
      {"POST /users/_doc",
       R"({"name":"a","auth":{"Password":"S3CR3T-VALUE","apiKey":{"id":"S3CR3T-VALUE"}}})",
       "POST /users/_doc HTTP/1.1\n{\"name\":\"a\",\"auth\":{\"Password\":\"?\",\"apiKey\":\"?\"}}"},
      {"POST /users/_search", R"({"query":{"term":{"access_token":"S3CR3T-VALUE"}}})",
       "POST /users/_search HTTP/1.1\n{\"query\":{\"term\":{\"access_token\":\"?\"}}}"},
      {"POST /_bulk",
       "{\"index\":{\"_index\":\"u\"}}\n{\"client_secret\": 12345678, \"private-key\": \"S3CR3T-VALUE\"}\n",
       "POST /_bulk HTTP/1.1\n{\"index\":{\"_index\":\"u\"}}\n{\"client_secret\": \"?\", \"private-key\": "
       "\"?\"}\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    Conv c;
    c.Open()
        .C({Req(k.line, k.body, "Authorization: Bearer S3CR3T-VALUE\r\nX-Opaque-Id: job\r\n")})
        .S({Rsp(200, "{}")});
    Decoded d = Decode(c.Segs());
    ASSERT_EQ(d.events.size(), 1u);
    const query::QueryEvent& e = *d.events[0];
    EXPECT_EQ(e.Text(), k.text);
    // Gathers every text field of the event, with tag names and values and internal fields, so the
    // secret must be absent from all of them.
    std::string everything = std::string(e.Text()) + std::string(e.Digest()) + std::string(e.User()) +
                             std::string(e.Database()) + std::string(e.ApplicationName());
    for (const query::Tag& t : e.Tags()) everything += t.Name + t.Value;
    for (const auto& [name, value] : Internal(e)) everything += name + value;
    EXPECT_EQ(everything.find(secret), std::string::npos) << everything;
    // The numeric client_secret value must go too, not only quoted ones.
    EXPECT_EQ(everything.find("12345678"), std::string::npos) << everything;
  }
}

struct FamilyCase {
  std::string line;
  std::string body;
  std::string answer;
  std::string digest;
  std::string verb;
  std::string error;
  std::uint64_t sent, examined;
  std::map<std::string, std::string> internal;
};

TEST(EsDecoderTest, EveryFamilyIsShapedAndEveryAnswerWithHitsSummarised) {
  // Three of six shards failed: the error is shard_failures, and the count goes in shards_failed.
  const std::string shards3of6 = R"("_shards":{"total":6,"successful":3,"skipped":0,"failed":3})";
  // Each case is one exchange. The running async poll reports a took of 900 that no case expects.
  // The msearch template's inner timed_out becomes the event's error, and its hits and totals are
  // read from inside responses.
  const FamilyCase cases[] = {
      // An async search submit is a search read inside its "response"; polls and deletes are not.
      {"POST /logs/_async_search?wait_for_completion_timeout=1s",
       R"({"query":{"match":{"a":"b"}}})",
       R"({"id":"FmRsb2dz","is_partial":false,"is_running":false,"response":{"took":12,"timed_out":false,)" +
           shards3of6 + R"(,"hits":{"total":{"value":5,"relation":"eq"},"hits":[{"_id":"1"},{"_id":"2"}]}}})",
       "POST /{index}/_async_search?wait_for_completion_timeout=? {\"query\":{\"match\":{\"a\":?}}}",
       "search",
       "shard_failures",
       2,
       5,
       {{"took_ms", "12"}, {"shards_failed", "3"}}},
      {"GET /_async_search/FmRsb2dz",
       "",
       R"({"id":"FmRsb2dz","is_partial":true,"is_running":true,"response":{"took":900,"timed_out":false,)"
       R"("hits":{"total":{"value":1},"hits":[{"_id":"1"}]}}})",
       "GET /_async_search/{id}",
       "async_search",
       "",
       1,
       1,
       {}},
      {"DELETE /_async_search/FmRsb2dz",
       "",
       R"({"acknowledged":true})",
       "DELETE /_async_search/{id}",
       "async_search",
       "",
       0,
       0,
       {}},
      {"GET /_async_search/status/FmRsb2dz",
       "",
       R"({"id":"FmRsb2dz","is_running":false})",
       "GET /_async_search/status/{id}",
       "async_search",
       "",
       0,
       0,
       {}},
      // Scroll pages, templates and point-in-time searches are summarised like searches.
      {"POST /_search/scroll",
       R"({"scroll":"1m","scroll_id":"DXF1ZXJ5"})",
       R"({"_scroll_id":"DXF1ZXJ5","took":4,"timed_out":false,)" + shards3of6 +
           R"(,"hits":{"total":{"value":100},"hits":[{},{},{}]}})",
       "POST /_search/scroll",
       "scroll",
       "shard_failures",
       3,
       100,
       {{"took_ms", "4"}, {"shards_failed", "3"}}},
      {"POST /_msearch/template",
       "{\"index\":\"a\"}\n{\"id\":\"t1\",\"params\":{\"q\":\"x\"}}\n",
       R"({"took":3,"responses":[{"took":1,"timed_out":true,"hits":{"total":{"value":7},"hits":[{}]},"status":200}]})",
       "POST /_msearch/template {\"id\":\"t1\",\"params\":{\"q\":?}}",
       "msearch",
       "timed_out",
       1,
       7,
       {{"took_ms", "3"}, {"timed_out", "true"}}},
      {"POST /logs/_search/template",
       R"({"id":"by-user","params":{"user":"jane"}})",
       R"({"took":2,"timed_out":false,"hits":{"total":{"value":1},"hits":[{}]}})",
       "POST /{index}/_search/template {\"id\":\"by-user\",\"params\":{\"user\":?}}",
       "search",
       "",
       1,
       1,
       {{"took_ms", "2"}}},
      {"POST /_search",
       R"({"pit":{"id":"46ToAwMD","keep_alive":"1m"},"query":{"match_all":{}}})",
       R"({"pit_id":"46ToAwMD","took":2,"timed_out":false,"hits":{"total":{"value":9},"hits":[{},{}]}})",
       "POST /_search {\"pit\":{\"id\":?,\"keep_alive\":?},\"query\":{\"match_all\":{}}}",
       "search",
       "",
       2,
       9,
       {{"took_ms", "2"}}},
      // SQL, ES|QL and EQL: their own families, a digest of the query with its literals as ?.
      {"POST /_sql?format=json",
       R"j({"query":"SELECT name FROM \"logs\" WHERE n > 10 AND s = 'it''s' AND k IN (1, 2, 3)","fetch_size":5})j",
       R"({"columns":[],"rows":[]})",
       "POST /_sql?format=? SELECT name FROM \"logs\" WHERE n > ? AND s = ? AND k IN (?)",
       "sql",
       "",
       0,
       0,
       {}},
      {"POST /_query",
       R"({"query":"FROM logs-* | WHERE status == \"500\" AND  bytes > 1.5e3 | LIMIT 10"})",
       R"({"columns":[],"values":[]})",
       "POST /_query FROM logs-* | WHERE status == ? AND bytes > ? | LIMIT ?",
       "esql",
       "",
       0,
       0,
       {}},
      {"POST /logs/_eql/search",
       R"j({"query":"process where process.name in (\"a.exe\", \"b.exe\")"})j",
       R"({"took":6,"timed_out":false,"hits":{"total":{"value":2},"events":[{},{}]}})",
       "POST /{index}/_eql/search process where process.name in (?)",
       "eql",
       "",
       0,
       2,
       {{"took_ms", "6"}}},
  };
  for (const FamilyCase& k : cases) {
    SCOPED_TRACE(k.line);
    Conv c;
    c.Open().C({Req(k.line, k.body)}).S({Rsp(200, k.answer)});
    Decoded d = Decode(c.Segs());
    ASSERT_EQ(d.events.size(), 1u);
    const query::QueryEvent& e = *d.events[0];
    EXPECT_EQ(e.Digest(), k.digest);
    // The query id is the hash of the digest, so equal digests mean one query family.
    EXPECT_EQ(e.QueryID(), host::IDFromString(k.digest));
    EXPECT_EQ(e.Verb(), k.verb);
    EXPECT_EQ(e.Error(), k.error);
    EXPECT_EQ(e.SentRows(), k.sent);
    EXPECT_EQ(e.ExaminedRows(), k.examined);
    EXPECT_EQ(Internal(e), k.internal);
  }
}

TEST(EsDecoderTest, BulkIndicesIdsAndOpaqueIdsDoNotMultiplyQueryIds) {
  struct Case {
    std::string request;
    std::string digest;
    std::string database;
    std::vector<query::Tag> tags;
  };
  const std::string uuid = "0f8c1f0e-2b1a-4c2e-9d3b-1a2b3c4d5e6f";
  // Bulk index names join the database sorted and comma-separated, and actions join the digest in
  // a fixed order, so both bulk bodies share one digest. In the opaque ids, an id-like prefix is
  // dropped: a suffix after ';' becomes the tag, the prefix alone gives no tag, and a plain label
  // is kept whole.
  const Case cases[] = {
      {Req("POST /_bulk",
           "{\"index\":{\"_index\":\"logs-2026.12.17\"}}\n{}\n{\"delete\":{\"_index\":\"a\",\"_id\":\"1\"}}"
           "\n"),
       "POST /_bulk index delete",
       "a,logs-2026.12.17",
       {}},
      {Req("POST /_bulk",
           "{\"delete\":{\"_index\":\"logs-2026.12.18\",\"_id\":\"1\"}}\n{\"index\":{\"_index\":\"a\"}}\n{}"
           "\n"),
       "POST /_bulk index delete",
       "a,logs-2026.12.18",
       {}},
      {Req("POST /metrics/_bulk", "{\"create\":{}}\n{}\n"), "POST /{index}/_bulk create", "metrics", {}},
      {Req("GET /logs/_doc/_Zx81"), "GET /{index}/_doc/{id}", "logs", {}},
      {Req("GET /logs/_doc/1", "", "X-Opaque-Id: " + uuid + ";kibana:application:discover:new\r\n"),
       "GET /{index}/_doc/{id}",
       "logs",
       {{"opaque_id", "kibana:application:discover:new"}}},
      {Req("GET /logs/_doc/1", "", "X-Opaque-Id: " + uuid + "\r\n"), "GET /{index}/_doc/{id}", "logs", {}},
      {Req("GET /logs/_doc/1", "", "X-Opaque-Id: nightly-report\r\n"),
       "GET /{index}/_doc/{id}",
       "logs",
       {{"opaque_id", "nightly-report"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    Conv c;
    c.Open().C({k.request}).S({Rsp(200, "{}")});
    Decoded d = Decode(c.Segs());
    ASSERT_EQ(d.events.size(), 1u);
    const query::QueryEvent& e = *d.events[0];
    EXPECT_EQ(e.Digest(), k.digest);
    EXPECT_EQ(e.Database(), k.database);
    EXPECT_EQ(std::vector<query::Tag>(e.Tags().begin(), e.Tags().end()), k.tags);
  }
}

TEST(EsDecoderTest, ErrorsNameWhatFailed) {
  Conv c;
  c.Open()
      .C({Req("POST /logs/_search", "{}")})
      .S({Rsp(
          400,
          R"({"error":{"root_cause":[{"type":"query_shard_exception"}],"type":"search_phase_execution_exception"},"status":400})")})
      .C({Req("POST /_bulk",
              "{\"index\":{\"_index\":\"a\"}}\n{}\n{\"index\":{\"_index\":\"a\"}}\n{}\n{\"index\":{\"_"
              "index\":\"a\"}}\n{}\n"
              "{\"index\":{\"_index\":\"a\"}}\n{}\n{\"index\":{\"_index\":\"a\"}}\n{}\n")})
      .S({Rsp(
          200,
          R"({"took":1,"errors":true,"items":[{"index":{"status":429,"error":{"type":"es_rejected_execution_exception"}}},)"
          R"({"index":{"status":409,"error":{"type":"version_conflict_engine_exception"}}},)"
          R"({"index":{"status":429,"error":{}}},{"index":{"status":400,"error":{"type":"document_parsing_exception"}}},)"
          R"({"index":{"status":201}}]})")})
      .C({Req("GET /logs/_doc/9")})
      .S({Rsp(404, R"({"_index":"logs","_id":"9","found":false})")});
  Decoded d = Decode(c.Segs());
  ASSERT_EQ(d.events.size(), 3u);
  // A failed search phase is named by its first root cause rather than its own type.
  EXPECT_EQ(d.events[0]->Error(), "query_shard_exception");
  EXPECT_EQ(d.events[1]->Error(), "bulk_item_errors");
  // Four of the five items failed; the 201 item does not count.
  EXPECT_EQ(Internal(*d.events[1]).at("failed_items"), "4");
  // The 404 answer has no error object, so its status names it.
  EXPECT_EQ(d.events[2]->Error(), "404");
  // By status, the two 429s are rejected, the 409 conflicted and the 400 another failure.
  EXPECT_EQ(d.counts.bulkItemsRejected, 2u);
  EXPECT_EQ(d.counts.bulkItemsConflicted, 1u);
  EXPECT_EQ(d.counts.bulkItemsFailedOther, 1u);
}

// ---- The handler alone, for what a connection keeps between segments.

class HandlerTest : public ::testing::Test {
 protected:
  // Request and Response wrap one segment as a packet marked with its direction and hand it to the
  // handler as the only content of a reader.
  tcp::DecoderResponse Request(const Seg& s) { return call(s, true); }
  tcp::DecoderResponse Response(const Seg& s) { return call(s, false); }

  std::shared_ptr<DecodeCounters> counters_ = std::make_shared<DecodeCounters>();
  std::shared_ptr<QueryEventQueue> events_ = MakeChan<std::shared_ptr<query::QueryEvent>>(100);
  std::unique_ptr<tcp::TcpConnectionHandler> handler_ =
      NewEsDecodingHandlerFactory({.events = events_, .counters = counters_})();
  // decoder_ refers to the handler made here; tests that replace handler_ cast the new one
  // themselves.
  EsDecoder& decoder_ = static_cast<EsDecoder&>(*handler_);

 private:
  // i_ numbers the packets in call order, so each call's packet gets a later index than the one
  // before.
  tcp::DecoderResponse call(const Seg& s, bool request) {
    capture::TcpPacket p = tcp::testing::Packet(s, i_++);
    p.IsRequest = request;
    tcp::TcpReader reader(std::span(&p, 1));
    return request ? handler_->OnRequest(p.Timestamp, &reader) : handler_->OnResponse(p.Timestamp, &reader);
  }
  int i_ = 0;
};

TEST_F(HandlerTest, AnIdleConnectionKeepsNothingBeyondItsOrigin) {
  // The announced body is 4000 bytes: 1000 x bytes sent with the rest of the head, then 3000 y
  // bytes.
  const std::string head = "POST /logs/_doc HTTP/1.1\r\nContent-Length: 4000\r\n\r\n";
  const std::string answer = "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n";
  std::uint32_t seq = 1;
  std::uint32_t rseq = 9;
  // Several exchanges with heads and bodies split across segments, then nothing in flight.
  for (int i = 0; i < 5; ++i) {
    // The first 10 bytes of the head alone, then the rest of it together with 1000 bytes of body.
    Request({'c', "PA", seq, rseq, head.substr(0, 10)});
    Request({'c', "PA", seq + 10, rseq, head.substr(10) + std::string(1000, 'x')});
    seq += static_cast<std::uint32_t>(head.size()) + 1000;
    Request({'c', "PA", seq, rseq, std::string(3000, 'y')});
    seq += 3000;
    // The request is read in full but not yet answered: one request pending.
    EXPECT_EQ(decoder_.PendingRequests(), 1u);
    // The answer head is split after 20 bytes as well; its zero length ends the exchange.
    Response({'s', "PA", rseq, seq, answer.substr(0, 20)});
    Response({'s', "PA", rseq + 20, seq, answer.substr(20)});
    rseq += static_cast<std::uint32_t>(answer.size());
    EXPECT_EQ(decoder_.PendingRequests(), 0u);
  }
  // A shaped exchange whose body and answer are read for their shape and summary lends its buffers back.
  const std::string bulk = Req("POST /_bulk", BulkBody(3));
  Request({'c', "PA", seq, rseq, bulk.substr(0, 40)});
  Request({'c', "PA", seq + 40, rseq, bulk.substr(40)});
  seq += static_cast<std::uint32_t>(bulk.size());
  const std::string bulkAnswer = Rsp(200, R"({"took":1,"errors":false,"items":[]})");
  Response({'s', "PA", rseq, seq, bulkAnswer});
  // The five plain exchanges and the bulk one.
  EXPECT_EQ(counters_->Snapshot().exchangesDecoded, 6u);
  // Only the pending list's slot and the origin text: nothing lent from the pools, no event.
  EXPECT_LT(decoder_.RetainedBytes(), 128u);
  // When the last handler goes, its events are sent on at once.
  handler_.reset();
  EXPECT_EQ(events_->Len(), 6u);
}

TEST(EsDecoderBudgetTest, PastTheBudgetExchangesKeepTheirRequestLinesAlone) {
  const std::string body(100, 'b');
  const std::string error = R"({"error":{"type":"index_not_found_exception"}})";
  // Room for one kept body (its length and the JSON reader's padding) at a time, over all connections.
  auto budget = std::make_shared<http::BufferBudget>(body.size() + kJsonPadding + 50);
  auto counters = std::make_shared<DecodeCounters>();
  auto events = MakeChan<std::shared_ptr<query::QueryEvent>>(100);
  auto factory = NewEsDecodingHandlerFactory(
      {.events = events, .counters = counters, .budget = budget, .eventWindow = std::chrono::nanoseconds(0)});
  std::unique_ptr<tcp::TcpConnectionHandler> a = factory();
  std::unique_ptr<tcp::TcpConnectionHandler> b = factory();
  int i = 0;
  auto call = [&](tcp::TcpConnectionHandler& h, bool request, std::uint32_t seq, std::uint32_t ack,
                  const std::string& payload) {
    capture::TcpPacket p = tcp::testing::Packet({request ? 'c' : 's', "PA", seq, ack, payload}, i++);
    p.IsRequest = request;
    tcp::TcpReader reader(std::span(&p, 1));
    request ? h.OnRequest(p.Timestamp, &reader) : h.OnResponse(p.Timestamp, &reader);
  };
  // Takes the next event's text; it dereferences the optional, so an event must be waiting.
  auto text = [&] { return std::string((*events->TryRecv())->Text()); };
  const std::string req = Req("POST /logs/_doc", body);
  // end is the client sequence number just past the request, the value its answer acknowledges.
  const auto end = static_cast<std::uint32_t>(1 + req.size());

  // Connection a's body takes the budget and holds it while its exchange is open.
  call(*a, true, 1, 9, req);
  // A second connection finds the budget spent by the first one's body: its request line alone, and
  // an error answer without its body (the status stands for the error type).
  call(*b, true, 1, 9, req);
  call(*b, false, 9, end, Rsp(404, error));
  const std::shared_ptr<query::QueryEvent> cut = *events->TryRecv();
  EXPECT_EQ(cut->Text(), "POST /logs/_doc HTTP/1.1");
  EXPECT_EQ(cut->Error(), "404");
  // Two cuts: b's request body and its error answer's body.
  EXPECT_EQ(counters->Snapshot().cutOverBudget, 2u);
  // The first exchange ends and gives its share back: the next body is kept again, and so is an
  // error answer's.
  call(*a, false, 9, end, Rsp(201, "{}"));
  EXPECT_EQ(text(), "POST /logs/_doc HTTP/1.1\n" + body);
  // Nothing stays charged once a's exchange has ended.
  EXPECT_EQ(budget->Used(), 0u);
  const std::string get = Req("GET /logs/_doc/1");
  // answered is the server sequence number after b's first answer, which began at 9.
  const auto answered = static_cast<std::uint32_t>(9 + Rsp(404, error).size());
  call(*b, true, end, answered, get);
  call(*b, false, answered, end + static_cast<std::uint32_t>(get.size()), Rsp(404, error));
  const std::optional<std::shared_ptr<query::QueryEvent>> last = events->TryRecv();
  ASSERT_TRUE(last.has_value());
  // With room again, the error answer is read, so its type replaces the status.
  EXPECT_EQ((*last)->Error(), "index_not_found_exception");
  EXPECT_EQ(counters->Snapshot().cutOverBudget, 2u);
  EXPECT_EQ(budget->Used(), 0u);
}

// An answer sent as segments of 1448 bytes from server byte 9 on, acknowledging `ack`.
void SendAnswer(const std::function<void(const Seg&)>& respond, const std::string& answer, std::uint32_t ack,
                const std::function<void(std::size_t)>& afterSegment = nullptr) {
  for (std::size_t off = 0; off < answer.size(); off += 1448) {
    respond({'s', "PA", 9 + static_cast<std::uint32_t>(off), ack, answer.substr(off, 1448)});
    if (afterSegment) afterSegment(off + 1448);
  }
}

TEST_F(HandlerTest, ALongAnswerIsSummarisedWholeWithinItsHead) {
  struct Case {
    const char* name;
    std::string prefix;  // members before the summary's own
    bool gzip;
  };
  const Case cases[] = {
      {"hits past the head", "", false},
      // Long scroll and point-in-time ids come first; they must not push took and the shards out.
      {"a long scroll id first", R"("_scroll_id":")" + std::string(20000, 'D') + R"(",)", false},
      {"a long pit id first, compressed", R"("pit_id":"46To\"A)" + std::string(30000, 'w') + R"(",)", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    events_ = MakeChan<std::shared_ptr<query::QueryEvent>>(100);
    handler_ = NewEsDecodingHandlerFactory({.events = events_, .counters = counters_})();
    const std::string request = Req("POST /logs/_search", R"({"query":{"match_all":{}}})");
    Request({'c', "PA", 1, 9, request});
    // took and _shards follow the prefix, so a long id ahead of them must not push them out of the
    // kept head.
    std::string body = "{" + k.prefix +
                       R"("took":7,"timed_out":false,"_shards":{"total":6,"successful":3,"failed":3},)"
                       R"("hits":{"total":{"value":2000},"hits":[)";
    for (int i = 0; i < 2000; ++i)
      body += std::string(i ? "," : "") + R"({"_id":")" + std::to_string(i) +
              R"(","_source":{"hits":[1,2],"t":"a]\"}"}})";
    // The aggregations carry a nested hits array of two that must not add to the 2000.
    body += R"(]},"aggregations":{"a":{"hits":{"hits":[{},{}]}}}})";
    const std::string answer = k.gzip ? Rsp(200, Gzip(body), "Content-Encoding: gzip\r\n") : Rsp(200, body);
    EsDecoder& decoder = static_cast<EsDecoder&>(*handler_);
    SendAnswer([this](const Seg& s) { Response(s); }, answer, 1 + static_cast<std::uint32_t>(request.size()),
               [&](std::size_t sent) {
                 // Past the kept head (8 KiB) nothing grows: the head is compact and bounded.
                 if (sent > 12 * 1024 && sent < answer.size()) {
                   // Past 12 KiB sent and before the end, what the decoder retains stays under 8
                   // KiB plus 2 KiB of slack.
                   EXPECT_LT(decoder.RetainedBytes(), 8 * 1024u + 2048u);
                 }
               });
    // Destroying the handler sends on the event it held.
    handler_.reset();
    const std::optional<std::shared_ptr<query::QueryEvent>> e = events_->TryRecv();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ((*e)->ExaminedRows(), 2000u);
    EXPECT_EQ((*e)->SentRows(), 2000u);
    EXPECT_EQ((*e)->Error(), "shard_failures");
    EXPECT_EQ(Internal(**e), (std::map<std::string, std::string>{{"shards_failed", "3"}, {"took_ms", "7"}}));
  }
}

TEST_F(HandlerTest, AnEarlyAnswerToAnOpenBulkKeepsBothSummaries) {
  // The server answers before the request body has ended: the items sent so far and the answer's time.
  const std::string bulk = Req("POST /_bulk", BulkBody(100));
  // Only the first 1000 bytes of the bulk request are sent before the answer, which acknowledges
  // up to 1001.
  Request({'c', "PA", 1, 9, bulk.substr(0, 1000)});
  std::string body = R"({"took":4,"errors":false,"items":[)";
  // The answer's 600 items do not set the affected rows. These stay between 10 and 100, bounded by
  // the items seen in the request so far, and rows_bounded marks that.
  for (int i = 0; i < 600; ++i) body += std::string(i ? "," : "") + R"({"index":{"status":201}})";
  body += "]}";
  SendAnswer([this](const Seg& s) { Response(s); }, Rsp(200, body), 1001);
  Request({'c', "PA", 1001, 9, bulk.substr(1000)});
  handler_.reset();
  const std::optional<std::shared_ptr<query::QueryEvent>> e = events_->TryRecv();
  ASSERT_TRUE(e.has_value());
  EXPECT_GT((*e)->AffectedRows(), 10u);
  EXPECT_LT((*e)->AffectedRows(), 100u);
  EXPECT_EQ(Internal(**e), (std::map<std::string, std::string>{{"rows_bounded", "true"}, {"took_ms", "4"}}));
}

TEST_F(HandlerTest, SegmentsAheadOfAGapAreBounded) {
  // A head announcing a body of a million bytes; the next segments start at 100000, far ahead of
  // it, leaving a gap.
  Request({'c', "PA", 1, 9, "POST /logs/_doc HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n"});
  // Segments far ahead, never filling the gap: the stash stays within its bounds, then the gap is
  // given up and the request is lost.
  for (std::uint32_t i = 0; i < 40; ++i) {
    Request({'c', "PA", 100000 + i * 1448, 9, std::string(1448, 'z')});
    // What the decoder retains stays within the stash bound plus 18 KiB of slack after each
    // segment.
    EXPECT_LE(decoder_.RetainedBytes(), http::kMaxStashBytes + 1024 + 17 * 1024);
  }
  // The gap is given up and the one request counted as lost.
  EXPECT_EQ(counters_->Snapshot().exchangesLost, 1u);
  // Its answer is skipped; the next exchange is read.
  const std::string answer = Rsp(200, "{}");
  // Its answer acknowledges 200000, beyond anything decoded, and is skipped.
  Response({'s', "PA", 9, 200000, answer});
  // 34 is the length of Req("GET /_count"), which the next answer acknowledges past 300000.
  Request({'c', "PA", 300000, 9 + static_cast<std::uint32_t>(answer.size()), Req("GET /_count")});
  Response({'s', "PA", 9 + static_cast<std::uint32_t>(answer.size()), 300000 + 34, answer});
  EXPECT_EQ(counters_->Snapshot().exchangesDecoded, 1u);
  EXPECT_EQ(decoder_.PendingRequests(), 0u);
}

TEST_F(HandlerTest, AnAnswerIsOnlyMatchedToARequestTheServerHadSeen) {
  Request({'c', "PA", 1000, 9, Req("GET /a/_doc/1")});
  // An answer acknowledging nothing of that request answers something else.
  Response({'s', "PA", 9, 1000, Rsp(200, "{}")});
  // The request stays pending, waiting for its own answer.
  EXPECT_EQ(decoder_.PendingRequests(), 1u);
  EXPECT_EQ(counters_->Snapshot(), (DecodeCountsSnapshot{0, 1, 0, 2, 0}));
}

}  // namespace
}  // namespace qv::es
