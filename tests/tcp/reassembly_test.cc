// Stream reassembly, driven through a sniffer over capture files made with the capture writer: each
// case is a capture of one client's segments and the calls its handler must see, in every capture
// mode (the async modes must reproduce the inline order exactly).

#include "tcp/reassembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/clock.h"
#include "tcp/connection_sniffer.h"
#include "tcp_test_support.h"

namespace qv::tcp {
namespace {

using testing::AlwaysDone;
using testing::AlwaysNeedMore;
using testing::CallLog;
using testing::Script;
using testing::Seg;
using testing::UntilSemicolon;

using CS = ConnectionState;

// The handler calls as text for comparison, the connection events in the order reported, and the
// log itself, which is kept so that a test can also read each call's timestamp.
struct RunResult {
  std::vector<std::string> calls;  // all handlers, "a req GET"
  std::vector<ConnectionState> events;
  std::shared_ptr<CallLog> log;
};

// Wraps the shared capture-file runner for one mode; the script decides how the recording handler
// answers each delivery.
RunResult RunCapture(const std::vector<Seg>& segs, Script script, CapSyncMode mode) {
  testing::SnifferRun run = testing::RunCaptureFile(segs, std::move(script), {.mode = mode});
  return RunResult{run.log->Texts(), run.events, run.log};
}

// Client SYN at 100, server SYN-ACK at 500: requests start at 101, responses at 501.
const std::vector<Seg> kHandshake = {{'c', "S", 100, 0, ""}, {'s', "SA", 500, 101, ""}, {'c', "A", 101, 501, ""}};
// What the handshake alone produces before any payload; every expected list built by HandshakeThen
// begins with these four calls.
const std::vector<std::string> kHandshakeCalls = {"rsp nil", "clear", "rsp nil", "clear"};

// Prepends the three handshake segments, so the first payload segment is the fourth of the
// capture, the one SegTime(3) names below.
std::vector<Seg> WithHandshake(std::vector<Seg> rest) {
  std::vector<Seg> all = kHandshake;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}
// Puts the connection's letter and a space in front of each call, as in "req GET" to "a req GET";
// that first character is the key the async comparison sorts on.
std::vector<std::string> Prefixed(const std::vector<std::string>& calls, char id = 'a') {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(std::string(1, id) + " " + c);
  return out;
}
// Handshake calls plus `rest`, all for connection 'a'; a second connection's calls must be added
// with their own letter.
std::vector<std::string> HandshakeThen(std::vector<std::string> rest) {
  std::vector<std::string> all = kHandshakeCalls;
  all.insert(all.end(), rest.begin(), rest.end());
  return Prefixed(all);
}

// One row of the table: the segments in capture order, the handler's script, and what must come
// out of it.
struct Case {
  const char* name;
  std::vector<Seg> segs;
  Script script;
  std::vector<std::string> calls;  // every handler call, prefixed by the connection
  std::vector<ConnectionState> events;
};

// Sequence numbers follow the handshake's 101 and 501, and an answer's acknowledgement says how
// much request it covers. In the first row "GET" (3 bytes at 101), " /x" (3 at 104) and ";" (1 at
// 107) end before 108, so the answer acknowledging 108 covers the whole request and the buffered
// text is delivered.
std::vector<Case> Cases() {
  return {
      {"request in three segments, buffered until the answer acknowledges all of it",
       WithHandshake({{'c', "PA", 101, 501, "GET"},
                      {'c', "PA", 104, 501, " /x"},
                      {'c', "PA", 107, 501, ";"},
                      {'s', "PA", 501, 108, "OK;"},
                      {'c', "FA", 108, 504, ""}}),
       UntilSemicolon,
       HandshakeThen({"rsp nil", "reset", "req GET", "req GET /x;", "req nil", "rsp OK;", "rsp nil", "clear"}),
       {CS::ConnOpenSyn, CS::ConnCloseFin}},
      {"every segment answered at once reaches the handler alone",
       WithHandshake({{'c', "PA", 101, 501, "GET"},
                      {'c', "PA", 104, 501, " /x"},
                      {'c', "PA", 107, 501, ";"},
                      {'s', "PA", 501, 108, "OK;"},
                      {'c', "FA", 108, 504, ""}}),
       AlwaysDone,
       HandshakeThen({"rsp nil", "reset", "req GET", "req  /x", "req ;", "rsp OK;", "rsp nil", "clear"}),
       {CS::ConnOpenSyn, CS::ConnCloseFin}},
      {"retransmissions of a buffered segment and of a delivered head are dropped",
       WithHandshake({{'c', "PA", 101, 501, "GET"},
                      {'c', "PA", 101, 501, "GET"},
                      {'c', "PA", 104, 501, " /x;"},
                      {'s', "PA", 501, 108, "OK;"},
                      {'s', "PA", 501, 108, "OK;"},
                      {'c', "PA", 108, 504, "Q;"},
                      {'c', "PA", 108, 504, "Q;"},
                      {'c', "FA", 110, 504, ""}}),
       UntilSemicolon,
       HandshakeThen({"rsp nil", "reset", "req GET", "req GET /x;", "req nil", "rsp OK;", "reset", "req Q;", "rsp nil",
                      "clear"}),
       {CS::ConnOpenSyn, CS::ConnCloseFin}},
      {"a segment out of order is inserted between the buffered ones",
       WithHandshake({{'c', "PA", 101, 501, "AA"},
                      {'c', "PA", 105, 501, "CC;"},
                      {'c', "PA", 103, 501, "BB"},
                      {'s', "PA", 501, 108, "OK;"},
                      {'c', "FA", 108, 504, ""}}),
       UntilSemicolon,
       HandshakeThen({"rsp nil", "reset", "req AA", "req AABBCC;", "req nil", "rsp OK;", "rsp nil", "clear"}),
       {CS::ConnOpenSyn, CS::ConnCloseFin}},
      {"a gap that is never filled: each run is offered, then reported lost",
       WithHandshake({{'c', "PA", 101, 501, "AA"},
                      {'c', "PA", 105, 501, "CC;"},
                      {'s', "PA", 501, 108, "OK;"},
                      {'c', "FA", 108, 504, ""}}),
       UntilSemicolon,
       HandshakeThen({"rsp nil", "reset", "req AA", "req AA", "req nil", "req CC;", "req CC;", "req nil", "rsp nil",
                      "rsp OK;", "rsp nil", "clear"}),
       {CS::ConnOpenSyn, CS::ConnCloseFin}},
      {"a segment before the buffered head flushes the message and starts over",
       WithHandshake({{'c', "PA", 103, 501, "BB"}, {'c', "PA", 101, 501, "AA"}, {'c', "FA", 105, 501, ""}}),
       UntilSemicolon,
       HandshakeThen({"rsp nil", "reset", "req BB", "req BB", "req nil", "rsp nil", "clear", "req AA", "req AA",
                      "req nil", "rsp nil", "clear"}),
       {CS::ConnOpenSyn, CS::ConnCloseFin}},
      {"responses that do not acknowledge the request are dropped until the client sends",
       WithHandshake({{'c', "PA", 101, 501, "Q;"},
                      {'s', "PA", 501, 102, "R;"},
                      {'s', "PA", 503, 103, "R2;"},
                      {'c', "PA", 103, 505, "Q2;"},
                      {'s', "PA", 505, 106, "R3;"},
                      {'c', "FA", 106, 508, ""}}),
       AlwaysDone,
       HandshakeThen({"rsp nil", "reset", "req Q;", "rsp nil", "reset", "rsp nil", "reset", "rsp nil", "reset",
                      "req Q2;", "rsp R3;", "rsp nil", "clear"}),
       {CS::ConnOpenSyn, CS::ConnCloseFin}},
      {"a SYN on a known connection flushes it and expects the new sequence",
       WithHandshake({{'c', "PA", 101, 501, "AA"},
                      {'c', "S", 900, 0, ""},
                      {'s', "SA", 700, 901, ""},
                      {'c', "PA", 901, 701, "Z;"},
                      {'s', "PA", 701, 903, "Y;"},
                      {'c', "FA", 903, 703, ""}}),
       UntilSemicolon,
       HandshakeThen({"rsp nil", "reset", "req AA", "req AA", "req nil", "rsp nil", "reset", "rsp nil", "clear",
                      "rsp nil", "clear", "rsp nil", "reset", "req Z;", "rsp Y;", "rsp nil", "clear"}),
       {CS::ConnOpenSyn, CS::ConnCloseFin}},
      {"the next request flushes a buffered response",
       WithHandshake({{'c', "PA", 101, 501, "Q1;"},
                      {'s', "PA", 501, 104, "R1"},
                      {'s', "PA", 503, 104, "R1b;"},
                      {'c', "PA", 104, 507, "Q2;"},
                      {'s', "PA", 507, 107, "R2;"},
                      {'c', "FA", 107, 510, ""}}),
       UntilSemicolon,
       HandshakeThen({"rsp nil", "reset", "req Q1;", "rsp R1", "rsp R1R1b;", "rsp nil", "rsp nil", "reset", "req Q2;",
                      "rsp R2;", "rsp nil", "clear"}),
       {CS::ConnOpenSyn, CS::ConnCloseFin}},
      {"a response in two segments is delivered whole at the close",
       WithHandshake({{'c', "PA", 101, 501, "Q;"}, {'s', "PA", 501, 103, "R"}, {'s', "PA", 502, 103, "S"}}),
       UntilSemicolon,
       HandshakeThen({"rsp nil", "reset", "req Q;", "rsp R", "rsp RS", "rsp nil", "rsp nil", "clear"}),
       {CS::ConnOpenSyn}},
      {"after the handler gives up, the connection's segments are dropped",
       WithHandshake({{'c', "PA", 101, 501, "!x"},
                      {'c', "PA", 103, 501, "more;"},
                      {'s', "PA", 501, 108, "R;"},
                      {'c', "FA", 108, 503, ""}}),
       UntilSemicolon, HandshakeThen({"rsp nil", "reset", "req !x", "clear"}),
       {CS::ConnOpenSyn, CS::ConnEncrypted, CS::ConnCloseFin}},
      {"RST flushes what is buffered; the client's next data opens a new connection",
       WithHandshake({{'c', "PA", 101, 501, "AA"}, {'s', "R", 501, 0, ""}, {'c', "PA", 103, 501, "BB;"}}),
       UntilSemicolon,
       [] {
         // The first connection, ended by the RST, keeps its letter.
         auto calls = HandshakeThen({"rsp nil", "reset", "req AA", "req AA", "req nil", "rsp nil", "clear"});
         // The client's data after the RST opens a connection of its own, so its calls carry 'b'
         // and follow those of 'a'.
         for (auto c : Prefixed({"rsp nil", "reset", "req BB;", "rsp nil", "clear"}, 'b')) calls.push_back(c);
         return calls;
       }(),
       {CS::ConnOpenSyn, CS::ConnCloseRst, CS::ConnOpenNoSyn}},
      {"FIN with RST counts as FIN; segments after it are unknown",
       WithHandshake({{'c', "FRA", 101, 501, ""}, {'s', "PA", 501, 101, "late;"}, {'c', "F", 101, 501, ""}}),
       AlwaysDone, HandshakeThen({"rsp nil", "clear"}), {CS::ConnOpenSyn, CS::ConnCloseFin}},
  };
}

// Each case table row is run once per capture mode.
class ReassemblyTable : public ::testing::TestWithParam<CapSyncMode> {};

// All rows share one test per mode; the row's name is streamed with each failure.
TEST_P(ReassemblyTable, EveryCase) {
  for (const Case& c : Cases()) {
    RunResult r = RunCapture(c.segs, c.script, GetParam());
    std::vector<std::string> want_calls = c.calls;
    std::vector<ConnectionState> want = c.events;
    // Only Sync gives one global order. In Async and Auto the lists are compared per connection,
    // and the events as a set.
    if (GetParam() != CapSyncMode::Sync) {
      // Tasks of different connections interleave, and a task reports its give-up when it gets to
      // it; the order within one connection is what must hold.
      auto by_connection = [](const std::string& x, const std::string& y) { return x[0] < y[0]; };
      // A stable sort by the letter alone keeps each connection's calls in their order, so in the
      // RST row every 'a' call must still precede the next 'a' call, whatever the 'b' calls did in
      // between.
      std::stable_sort(r.calls.begin(), r.calls.end(), by_connection);
      std::stable_sort(want_calls.begin(), want_calls.end(), by_connection);
      // The events carry no connection letter, so their order across connections cannot be
      // checked; a full sort compares them as a set.
      std::sort(r.events.begin(), r.events.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(r.calls, want_calls) << c.name;
    EXPECT_EQ(r.events, want) << c.name;
  }
}

// The suffix of each test's name is the mode's name from CapSyncModeName.
INSTANTIATE_TEST_SUITE_P(Modes, ReassemblyTable,
                         ::testing::Values(CapSyncMode::Sync, CapSyncMode::Async, CapSyncMode::Auto),
                         [](const auto& info) { return std::string(CapSyncModeName(info.param)); });

// With tracksSequence set, the pipelined case shows the difference: R1 acknowledges 104, which
// covers Q1 (101 to 103) but not Q2 (104 to 106), yet it is delivered, and R2, acknowledging 107,
// follows it.
TEST(Reassembly, AHandlerThatTracksSequenceNumbersGetsEarlyAnswers) {
  // Answers sent before the server had all of the request data: without the capability they are
  // discarded and the exchange abandoned (see the table above); with it they are delivered, and the
  // answers that follow still find the request data known.
  struct EarlyCase {
    // Shown on failure through SCOPED_TRACE.
    const char* name;
    std::vector<Seg> segs;
    // The expected calls of connection 'a' in order; each case has one connection, so they are
    // compared unsorted even in Async.
    std::vector<std::string> calls;
  };
  // In the upload cases the server answers at 105, after only "HEAD" (101 to 104), while body1
  // runs on to 109; the answer is delivered before body2 arrives.
  const EarlyCase cases[] = {
      {"pipelined answers",
       WithHandshake({{'c', "PA", 101, 501, "Q1;"},
                      {'c', "PA", 104, 501, "Q2;"},
                      {'s', "PA", 501, 104, "R1;"},
                      {'s', "PA", 504, 107, "R2;"},
                      {'c', "FA", 107, 507, ""}}),
       HandshakeThen({"rsp nil", "reset", "req Q1;", "req Q2;", "rsp R1;", "rsp nil", "reset", "rsp R2;",
                      "rsp nil", "clear"})},
      {"an early error during an upload",
       WithHandshake({{'c', "PA", 101, 501, "HEAD"},
                      {'c', "PA", 105, 501, "body1"},
                      {'s', "PA", 501, 105, "413;"},
                      {'c', "PA", 110, 505, "body2"},
                      {'c', "FA", 115, 505, ""}}),
       HandshakeThen({"rsp nil", "reset", "req HEAD", "req body1", "rsp 413;", "reset", "req body2",
                      "rsp nil", "clear"})},
      {"a 100 Continue after the body started",
       WithHandshake({{'c', "PA", 101, 501, "HEAD"},
                      {'c', "PA", 105, 501, "body1"},
                      {'s', "PA", 501, 105, "100;"},
                      {'c', "PA", 110, 505, "body2"},
                      {'s', "PA", 505, 115, "201;"},
                      {'c', "FA", 115, 509, ""}}),
       HandshakeThen({"rsp nil", "reset", "req HEAD", "req body1", "rsp 100;", "reset", "req body2",
                      "rsp 201;", "rsp nil", "clear"})},
  };
  // Auto is not run here; each case runs in Sync and in Async.
  for (const EarlyCase& c : cases) {
    for (CapSyncMode mode : {CapSyncMode::Sync, CapSyncMode::Async}) {
      // Names the case and the mode in every failure message from this iteration.
      SCOPED_TRACE(std::string(c.name) + " " + std::string(CapSyncModeName(mode)));
      // Every delivery is answered as done, so each segment reaches the handler by itself.
      testing::SnifferRun r =
          testing::RunCaptureFile(c.segs, AlwaysDone, {.mode = mode, .tracksSequence = true});
      // The order must match exactly in both modes.
      EXPECT_EQ(r.log->Texts(), c.calls);
    }
  }
}

// "AA" (101, 102) and "BB" (103, 104) end at 105, but "DD" starts at 107, leaving a gap. The run
// "AABB" is delivered with the time of its last segment, the fourth capture segment (SegTime(4)),
// and so is its end; "DD", after the gap, carries no time.
TEST(Reassembly, TimestampsOfDeliveries) {
  // The head is delivered with its own time; a flushed message with the time of the last segment of
  // its first run; the end-of-response and lost-payload signals of a close carry none.
  RunResult r = RunCapture(WithHandshake({{'c', "PA", 101, 501, "AA"},    // 3
                                          {'c', "PA", 103, 501, "BB"},    // 4
                                          {'c', "PA", 107, 501, "DD"},    // 5, after a gap
                                          {'s', "PA", 501, 109, "OK;"}}), // 6
                           UntilSemicolon, CapSyncMode::Sync);
  // Pairs of text and timestamp, so that a wrong time is reported with the call it belongs to.
  std::vector<std::pair<std::string, capture::PacketTime>> got;
  for (const auto& c : r.log->All()) got.emplace_back(c.text, c.ts);
  // The default value, expected wherever a call has no packet time of its own.
  const capture::PacketTime none{};
  std::vector<std::pair<std::string, capture::PacketTime>> want = {
      {"rsp nil", none}, {"clear", none}, {"rsp nil", none}, {"clear", none},
      {"rsp nil", none}, {"reset", none},
      {"req AA", testing::SegTime(3)},
      {"req AABB", testing::SegTime(4)}, {"req nil", testing::SegTime(4)},
      {"req DD", none}, {"req DD", none}, {"req nil", none}, {"rsp nil", none},
      {"rsp OK;", testing::SegTime(6)},
      {"rsp nil", none}, {"clear", none}};
  // Compared as a whole, so order, text and timestamp must all match.
  EXPECT_EQ(got, want);
}

// With the handler never satisfied, 401 one-byte segments (101 to 501) pass the 400-byte limit:
// the 400 are forced out as one delivery, and the 401st is left to be offered and then flushed at
// the end.
TEST(Reassembly, StreamLengthLimitForcesAPartialDelivery) {
  // The expected lists below are written for this default; the next test changes it and must
  // restore it.
  ASSERT_EQ(StreamLengthLimit(), 400);
  std::vector<Seg> segs = kHandshake;
  for (std::uint32_t i = 0; i < 401; ++i) segs.push_back({'c', "PA", 101 + i, 501, "x"});
  RunResult r = RunCapture(segs, AlwaysNeedMore, CapSyncMode::Sync);
  const std::vector<std::string> want = HandshakeThen({"rsp nil", "reset", "req x", "req " + std::string(400, 'x'),
                                                       "req nil", "req x", "req x", "req nil", "rsp nil", "clear"});
  EXPECT_EQ(r.calls, want);
  // The forced delivery carries the time of the 400th segment.
  for (const auto& c : r.log->All()) {
    // "req " is four characters, so 404 is exactly the forced delivery of 400 bytes.
    if (c.text.size() == 404) {
      // The first payload is capture segment 3, so the 400th is segment 3 + 399 = 402.
      EXPECT_EQ(c.ts, testing::SegTime(3 + 399));
    }
  }
}

TEST(Reassembly, NoLimitKeepsEverything) {
  // Zero turns the limit off; the limit outlives this test, so it is put back to 400 straight
  // after the run.
  SetStreamLengthLimit(0);
  std::vector<Seg> segs = kHandshake;
  for (std::uint32_t i = 0; i < 450; ++i) segs.push_back({'c', "PA", 101 + i, 501, "x"});
  // 450 bytes stay buffered and come out as one flush at the end instead of a forced delivery at
  // 400.
  RunResult r = RunCapture(segs, AlwaysNeedMore, CapSyncMode::Sync);
  SetStreamLengthLimit(400);
  EXPECT_EQ(r.calls, HandshakeThen({"rsp nil", "reset", "req x", "req " + std::string(450, 'x'), "req nil", "rsp nil",
                                    "clear"}));
}

// Direct tests of the partial delivery rules on a connection.
class PartialDelivery : public ::testing::Test {
 protected:
  // log_ is declared before conn_, so it exists when this initializer hands it to the handler;
  // swapping the two members would pass an empty pointer. AlwaysNeedMore keeps every buffered
  // segment waiting.
  PartialDelivery() : conn_(1, std::make_unique<testing::RecordingHandler>('a', log_, AlwaysNeedMore)) {}

  // Buffers request segments at these sequence numbers (one byte each, letters from 'a').
  void Buffer(const std::vector<std::uint32_t>& seqs) {
    // Segment i gets the letter 'a' + i, so a call's text shows which segments it held: {10, 11,
    // 20} gives the runs "ab" and "c".
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      std::string byte(1, static_cast<char>('a' + i));
      capture::TcpPacket p = testing::Packet({'c', "PA", seqs[i], 501, byte});
      // Marks the packet as client data so it is buffered on the request side.
      p.IsRequest = true;
      conn_.pushPacket(p);
    }
  }
  // Only calls of handler 'a', which is the only handler here.
  std::vector<std::string> Calls() { return log_->Texts('a'); }

  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
  tcpConnection conn_;
};

// 18 segments make 17 runs: "ab" (10, 11) and 16 single bytes at 20, 22, ..., 50. With no more
// than 16 segments beyond the first run nothing is dropped: the call fails, keeps all 18 and
// offers "ab" once.
TEST_F(PartialDelivery, UnforcedKeepsUpToSixteenSegmentsBeyondTheFirstRun) {
  // A run of two, then 16 single segments behind gaps.
  std::vector<std::uint32_t> seqs = {10, 11};
  for (std::uint32_t i = 0; i < 16; ++i) seqs.push_back(20 + 2 * i);
  Buffer(seqs);
  std::size_t before = Calls().size();
  EXPECT_EQ(conn_._sendPartialPayload(false, false, false), partialSendStatus::partialFail);
  EXPECT_EQ(conn_.request.size(), 18u);
  EXPECT_EQ(Calls().size(), before + 1) << "the stream is offered once";
  EXPECT_EQ(Calls().back(), "req ab");
}

// 20 segments in 19 runs: "ab", then singles at 20, 22, ..., 54.
TEST_F(PartialDelivery, UnforcedDropsRunsWhileMoreThanSixteenLieBeyond) {
  std::vector<std::uint32_t> seqs = {10, 11};
  for (std::uint32_t i = 0; i < 18; ++i) seqs.push_back(20 + 2 * i);  // 18 single-segment runs
  Buffer(seqs);
  std::size_t before = Calls().size();
  EXPECT_EQ(conn_._sendPartialPayload(false, false, false), partialSendStatus::partialSent);
  // 19 runs: "ab" and "c" are dropped (18, then 17 segments beyond them); with 16 beyond "d" it stops.
  EXPECT_EQ(conn_.request.size(), 17u);
  // Only the calls made by this partial send, after those of Buffer.
  std::vector<std::string> calls = Calls();
  std::vector<std::string> tail(calls.begin() + static_cast<long>(before), calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"req ab", "req nil", "req c", "req nil", "req d"}));
  // Dropping request runs leaves the connection on the request side.
  EXPECT_FALSE(conn_.processingResponse);
}

// Runs "ab", "c" and "d". Forced, the first run goes regardless; the two segments left lie within
// 16, so the unforced rule keeps them.
TEST_F(PartialDelivery, ForcedEmptiesTheStreamRunByRun) {
  Buffer({10, 11, 20, 30});
  // The arguments follow the function's own order; the second one true is the forced call.
  EXPECT_EQ(conn_._sendPartialPayload(false, true, false), partialSendStatus::partialSent);
  EXPECT_EQ(conn_.request.size(), 2u) << "forced drops the first run, then goes on unforced";
  // Per the message, the first argument true looks at the response side, which holds nothing.
  EXPECT_EQ(conn_._sendPartialPayload(true, true, false), partialSendStatus::partialEmpty)
      << "the response side is empty";
  EXPECT_FALSE(conn_.processingResponse) << "an empty side is not offered";
}

}  // namespace
}  // namespace qv::tcp
