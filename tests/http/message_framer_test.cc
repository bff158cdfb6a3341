/*
 * Tests MessageFramer by feeding one framer per direction numbered segments and recording the
 * listener's callbacks as a string of marks. Recorder is the listener. For each head it parses, it
 * tells the framer how to read the body through ReadBody. Both framers of a case share one
 * Recorder, whose queue of HEAD flags pairs each answer with the request it follows. The tests
 * first check the body-framing helpers alone, then framing across segments, pipelining and resync
 * after bad input. Later tests cover retransmission, gaps, peer acknowledgements, loss at close
 * and the stash budget, and each ends by calling Reset on its framers.
 */
#include "http/message_framer.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "http/http_head.h"

namespace qv::http {
namespace {

// Writes what the framers of one connection report as a line of marks: "H:<first line>" a head,
// "E:<body>" a message end, "L" / "Lg" a loss (to the capture), "S" a resync, "U" an unparseable piece,
// "T" a TLS record. Answers are paired with requests in order, so that an answer to HEAD is framed as
// one; a body that ends with its head marks "E:|" at once.
class Recorder final : public FramerListener {
 public:
  // A false return refuses the text as a head; in the bad-head and bad-chunk cases the expected
  // marks show U and then L after such a refusal.
  bool OnHead(MessageFramer& f, std::string_view text, capture::PacketTime) override {
    HttpHead h;
    if (f.Request() ? !ParseRequestHead(text, h) : !ParseResponseHead(text, h)) return false;
    // Only the start line is marked, the text before the first '\r': a head "GET /a
    // HTTP/1.1\r\nHost: x\r\n\r\n" gives "H:GET /a HTTP/1.1|".
    marks += "H:" + std::string(text.substr(0, text.find('\r'))) + "|";
    // Cleared here so that the E mark of OnMessageEnd holds only the bytes of the message this
    // head starts.
    body.clear();
    if (f.Request()) {
      // Pushed in request order and popped in answer order: "HEAD /i" then "GET /i" queue true,
      // false, so the first 200 gets no body and the second reads "ok".
      heads.push_back(h.method == HttpMethod::kHead);
      // The framer learns the body framing only from this call; a GET or a zero-length POST frames
      // as kNone, and the expected marks show no E for such requests.
      f.ReadBody(RequestBodyFraming(h), h.contentLength);
      return true;
    }
    // An interim answer leaves the queue alone, so in the Expect case the final 200 still finds
    // the POST's entry.
    if (IsInterim(h)) return true;
    // An answer with no request queued is framed as one to a request that is not HEAD.
    const bool toHead = !heads.empty() && heads.front();
    if (!heads.empty()) heads.pop_front();
    const BodyFraming framing = ResponseBodyFraming(h, toHead);
    // The expected marks hold a single "E:|" for a bodiless answer such as 204, so it is written
    // here with the head.
    if (framing == BodyFraming::kNone) marks += "E:|";
    f.ReadBody(framing, h.contentLength);
    return true;
  }
  // Bytes add up across calls: "he" and then "llo" end as "hello". For chunked bodies only chunk
  // data arrives: "3;ext=1\r\nabc" and "2\r\nde" give "abcde", without sizes, extensions or
  // trailers.
  void OnBody(MessageFramer&, std::string_view bytes) override { body += bytes; }
  void OnMessageEnd(MessageFramer&, capture::PacketTime, std::uint32_t) override {
    marks += "E:" + body + "|";
  }
  // The gap flag separates bytes the capture never saw (marked "Lg", as after PeerAck or a full
  // budget) from a loss in the data, such as a cut message ("L").
  void OnLost(MessageFramer&, bool gap, bool) override { marks += gap ? "Lg|" : "L|"; }
  void OnSync(MessageFramer&, std::uint32_t, bool) override { marks += "S|"; }
  void OnTlsRecord() override { marks += "T|"; }
  // Stash memory is charged to the recorder's own budget, which one test narrows with SetLimit.
  bool Charge(BudgetCharge& c, std::size_t bytes) override { return c.Take(budget, bytes); }
  // Summed so a test can check how many bytes the framer passed over without framing them.
  void OnSkipped(std::uint64_t bytes) override { skipped += bytes; }
  void OnUnparseable() override { marks += "U|"; }
  void OnUncaptured(std::uint64_t bytes) override { uncaptured += bytes; }

  std::string marks;
  std::string body;
  std::deque<bool> heads;  // requests waiting for their answers: whether each is a HEAD
  BufferBudget budget{0};
  std::uint64_t skipped = 0;
  std::uint64_t uncaptured = 0;
};

// One direction's segments, numbered from `seq` on in the order given.
void Feed(MessageFramer& f, const std::vector<std::string>& segments, std::uint32_t seq = 1000) {
  // Each segment starts where the previous one ended: segments "ab" and "cde" from 1000 get
  // sequence numbers 1000 and 1002.
  for (const std::string& s : segments) {
    f.Segment(Stretch{reinterpret_cast<const std::uint8_t*>(s.data()),
                      static_cast<std::uint32_t>(s.size()),
                      seq,
                      0,
                      {},
                      true});
    seq += static_cast<std::uint32_t>(s.size());
  }
}

// Table checks of the framing helpers. answersHead matters only to ResponseBodyFraming.
TEST(BodyFraming, FollowsTheHeadAndTheRequestAnswered) {
  struct Case {
    const char* head;
    bool answersHead;
    BodyFraming want;
  };
  const Case requests[] = {
      {"GET / HTTP/1.1\r\n\r\n", false, BodyFraming::kNone},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false, BodyFraming::kNone},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", false, BodyFraming::kLength},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false, BodyFraming::kChunked},
  };
  for (const Case& c : requests) {
    HttpHead h;
    ASSERT_TRUE(ParseRequestHead(c.head, h)) << c.head;
    EXPECT_EQ(RequestBodyFraming(h), c.want) << c.head;
  }
  // An answer to HEAD has no body whatever its headers say. HTTP/1.0 with no length reads until
  // close. 204, 304, 101 and 100 have none, even with Content-Length: 9.
  const Case answers[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", false, BodyFraming::kLength},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", true, BodyFraming::kNone},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, BodyFraming::kNone},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, BodyFraming::kChunked},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true, BodyFraming::kNone},
      {"HTTP/1.0 200 OK\r\n\r\n", false, BodyFraming::kUntilClose},
      {"HTTP/1.1 204 No Content\r\n\r\n", false, BodyFraming::kNone},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", false, BodyFraming::kNone},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n", false, BodyFraming::kNone},
      {"HTTP/1.1 100 Continue\r\n\r\n", false, BodyFraming::kNone},
  };
  for (const Case& c : answers) {
    HttpHead h;
    ASSERT_TRUE(ParseResponseHead(c.head, h)) << c.head;
    EXPECT_EQ(ResponseBodyFraming(h, c.answersHead), c.want) << c.head;
    // Of these answers only status 100 is interim; 101 counts as final.
    EXPECT_EQ(IsInterim(h), h.status == 100) << c.head;
  }
}

struct FramingCase {
  const char* name;
  std::vector<std::string> requests;   // client segments
  std::vector<std::string> responses;  // server segments
  std::string marks;                   // of the requests, then of the responses
};

// Each direction marks S when it first finds a message start. Leading bytes that are no start are
// passed over without a mark, as the garbage case shows. A TLS record where a request should begin
// gives only T.
TEST(MessageFramer, FramesMessagesOfBothDirections) {
  const std::vector<FramingCase> cases = {
      {"content length across segments",
       {"POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhe", "llo"},
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       "S|H:POST /a HTTP/1.1|E:hello|S|H:HTTP/1.1 200 OK|E:ok|"},
      {"head split across segments",
       {"GET /a HT", "TP/1.1\r\nHost: x\r", "\n\r\n"},
       {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
       "S|H:GET /a HTTP/1.1|S|H:HTTP/1.1 200 OK|E:|"},
      {"chunked with extensions and trailers",
       {"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n",
        "2\r\nde\r\n0\r\nX-T: 1\r\n\r\n"},
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
       "S|H:POST /c HTTP/1.1|E:abcde|S|H:HTTP/1.1 200 OK|E:ok|"},
      {"pipelined requests in one segment",
       {"GET /1 HTTP/1.1\r\n\r\nPOST /2 HTTP/1.1\r\nContent-Length: 1\r\n\r\nxGET /3 HTTP/1.1\r\n\r\n"},
       {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nb",
        "HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nc"},
       "S|H:GET /1 HTTP/1.1|H:POST /2 HTTP/1.1|E:x|H:GET /3 HTTP/1.1|"
       "S|H:HTTP/1.1 200 OK|E:a|H:HTTP/1.1 201 Created|E:b|H:HTTP/1.1 404 Not Found|E:c|"},
      {"an answer to HEAD has no body",
       {"HEAD /i HTTP/1.1\r\n\r\nGET /i HTTP/1.1\r\n\r\n"},
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       "S|H:HEAD /i HTTP/1.1|H:GET /i HTTP/1.1|S|H:HTTP/1.1 200 OK|E:|H:HTTP/1.1 200 OK|E:ok|"},
      {"an interim answer comes before the final one",
       {"POST /u HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", "up"},
       {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       "S|H:POST /u HTTP/1.1|E:up|S|H:HTTP/1.1 100 Continue|H:HTTP/1.1 200 OK|E:ok|"},
      {"a bad head is lost up to the next message start",
       {"GET /1 HTTP/1.1\r\n\r\n", "GET /2 HTTP/1.1\r\nno colon here\r\n\r\nGET /x HTTP/1.1\r\n\r\n",
        "more garbage", "GET /3 HTTP/1.1\r\n\r\n"},
       {},
       "S|H:GET /1 HTTP/1.1|U|L|S|H:GET /3 HTTP/1.1|"},
      {"chunk data without its line end",
       {"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n0\r\n\r\n"},
       {},
       "S|H:POST /c HTTP/1.1|U|L|"},
      {"garbage before the first message start",
       {"\x01\x02garbage", "GET / HTTP/1.1\r\n\r\n"},
       {"xyz", "HTTP/1.1 204 No Content\r\n\r\n"},
       "S|H:GET / HTTP/1.1|S|H:HTTP/1.1 204 No Content|E:|"},
      {"a TLS hello where a request should begin", {std::string("\x16\x03\x01\x00\x05hello", 10)}, {}, "T|"},
  };
  // All requests are fed before any answer, so the HEAD queue is full when the answers arrive.
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    // The first argument picks the direction that Request() reports to the Recorder.
    MessageFramer req(true, r);
    MessageFramer rsp(false, r);
    Feed(req, c.requests);
    // Answers are numbered from 50000, apart from the requests' 1000.
    Feed(rsp, c.responses, 50000);
    EXPECT_EQ(r.marks, c.marks);
    req.Reset();
    rsp.Reset();
  }
}

TEST(MessageFramer, TheCloseEndsAnAnswerWithoutLengthAndCutsAnyOther) {
  Recorder r;
  MessageFramer rsp(false, r);
  Feed(rsp, {"HTTP/1.0 200 OK\r\n\r\nuntil ", "the close"});
  // At the close an until-close body ends normally, giving its E mark with "until the close".
  rsp.PayloadLost();
  EXPECT_EQ(r.marks, "S|H:HTTP/1.0 200 OK|E:until the close|");

  Recorder cut;
  MessageFramer rsp2(false, cut);
  Feed(rsp2, {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"});
  // The 10-byte body has only 5 bytes ("short"), so the close cuts it and marks L.
  rsp2.PayloadLost();
  // A later answer is read again from its own start.
  Feed(rsp2, {"rest!", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nk"}, 2000);
  EXPECT_EQ(cut.marks, "S|H:HTTP/1.1 200 OK|L|S|H:HTTP/1.1 200 OK|E:k|");
  // The 5 bytes of "rest!".
  EXPECT_EQ(cut.skipped, 5u);
  rsp.Reset();
  rsp2.Reset();
}

TEST(MessageFramer, ReadsEachByteOnceInSequenceOrder) {
  const std::string msg = "POST /a HTTP/1.1\r\nContent-Length: 6\r\n\r\nabcdef";
  const std::uint32_t at = 1000;
  const auto seg = [&](std::size_t from, std::size_t len) {
    return Stretch{reinterpret_cast<const std::uint8_t*>(msg.data()) + from,
                   static_cast<std::uint32_t>(len),
                   at + static_cast<std::uint32_t>(from),
                   0,
                   {},
                   true};
  };
  // Offset of "abcdef" in msg.
  const std::size_t body = msg.size() - 6;
  Recorder r;
  MessageFramer req(true, r);
  // Delivers the head and "ab".
  req.Segment(seg(0, body + 2));
  req.Segment(seg(body + 4, 2));  // ahead of a gap: waits
  req.Segment(seg(0, body + 1));  // a retransmission: nothing new
  EXPECT_EQ(r.marks, "S|H:POST /a HTTP/1.1|");
  // Covers "bcd"; "b" was already read, and the waiting "ef" then completes the body.
  req.Segment(seg(body + 1, 3));  // fills the gap, partly seen before
  EXPECT_EQ(r.marks, "S|H:POST /a HTTP/1.1|E:abcdef|");
  // Bytes seen twice are not counted as skipped.
  EXPECT_EQ(r.skipped, 0u);
  req.Reset();
}

TEST(MessageFramer, AGapThePeerAcknowledgedIsLostToTheCapture) {
  const std::string head = "POST /a HTTP/1.1\r\nContent-Length: 6\r\n\r\n";
  const std::string next = "GET /b HTTP/1.1\r\n\r\n";
  Recorder r;
  MessageFramer req(true, r);
  Feed(req, {head + "ab"});
  // Sequence number just past the 6-byte body; "next" placed there leaves the 4 bytes "cdef"
  // missing.
  const std::uint32_t end = 1000 + static_cast<std::uint32_t>(head.size()) + 6;
  Feed(req, {next}, end);  // ahead of the 4 missing body bytes
  EXPECT_EQ(r.marks, "S|H:POST /a HTTP/1.1|");
  // Acknowledging past the end of "next" shows the peer got the missing bytes, so they can no
  // longer arrive: the body is lost ("Lg"), 4 bytes count as uncaptured, and the waiting request
  // is read from a resync.
  req.PeerAck(end + static_cast<std::uint32_t>(next.size()));
  EXPECT_EQ(r.marks, "S|H:POST /a HTTP/1.1|Lg|S|H:GET /b HTTP/1.1|");
  EXPECT_EQ(r.uncaptured, 4u);
  EXPECT_TRUE(req.GapLost() == false);  // the resync starts afresh
  req.Reset();
}

TEST(MessageFramer, AStashOverTheBudgetIsNotKept) {
  Recorder r;
  // One byte under kMaxStashBytes, so a segment cannot be kept while it waits for a gap to fill.
  r.budget.SetLimit(kMaxStashBytes - 1);
  MessageFramer req(true, r);
  Feed(req, {"GET /a HTTP/1.1\r\n\r\n"});
  Feed(req, {"GET /b HTTP/1.1\r\n\r\n"}, 5000);  // ahead of a gap, with no room to wait
  // Rather than wait, the framer gives up the gap as lost and resyncs on the new segment at once.
  EXPECT_EQ(r.marks, "S|H:GET /a HTTP/1.1|Lg|S|H:GET /b HTTP/1.1|");
  EXPECT_EQ(req.RetainedBytes(), 0u);
  req.Reset();
}

}  // namespace
}  // namespace qv::http
