/*
 * Tests the TCP connection sniffer by feeding it scripted segments and checking what it reports.
 * Segments come either from a capture file written and replayed by RunCaptureFile, or live through
 * a channel-backed source wrapped by LiveSniffer. Each handler call is recorded in a CallLog under
 * a handler letter, and connection state events are collected from the sniffer's event channel.
 * The cases cover opening and closing rules, least-recently-used eviction, the three capture
 * modes, statistics and byte counters, coordinated exit, panic containment, stuck tasks under a
 * fake clock, reassembly across the 32-bit sequence wrap, the stall timer and giving up on a
 * connection.
 */
#include "tcp/connection_sniffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "base/task.h"
#include "tcp_test_support.h"

namespace qv::tcp {
namespace {

using namespace std::chrono_literals;
using testing::CallLog;
using testing::Seg;
using CS = ConnectionState;

// A client segment opens with ConnOpenSyn only when it is a bare SYN, with no ACK flag and no
// payload. Any other first client segment, and a server SYN-ACK, opens with ConnOpenNoSyn. Server
// data and bare ACK, FIN or RST segments of an unknown connection open nothing. A segment carrying
// both FIN and RST is reported as a FIN close.
TEST(ConnectionSniffer, OpeningAndClosingEvents) {
  struct Case {
    const char* name;
    std::vector<Seg> segs;
    std::vector<ConnectionState> events;
  };
  const Case cases[] = {
      {"client SYN", {{'c', "S", 100, 0, ""}}, {CS::ConnOpenSyn}},
      {"client data first", {{'c', "PA", 101, 501, "x;"}}, {CS::ConnOpenNoSyn}},
      {"server SYN-ACK", {{'s', "SA", 500, 101, ""}}, {CS::ConnOpenNoSyn}},
      {"client SYN with ACK", {{'c', "SA", 100, 7, ""}}, {CS::ConnOpenNoSyn}},
      {"client SYN with data", {{'c', "S", 100, 0, "x"}}, {CS::ConnOpenNoSyn}},
      {"server data of an unknown connection", {{'s', "PA", 501, 101, "r;"}}, {}},
      {"acknowledgements of an unknown connection", {{'c', "A", 101, 501, ""}, {'s', "A", 501, 101, ""}}, {}},
      {"FIN and RST of an unknown connection", {{'c', "FA", 101, 501, ""}, {'s', "R", 501, 0, ""}}, {}},
      {"RST", {{'c', "S", 100, 0, ""}, {'s', "R", 0, 101, ""}}, {CS::ConnOpenSyn, CS::ConnCloseRst}},
      {"FIN", {{'c', "S", 100, 0, ""}, {'s', "FA", 500, 101, ""}}, {CS::ConnOpenSyn, CS::ConnCloseFin}},
      {"FIN with RST",
       {{'c', "S", 100, 0, ""}, {'c', "FRA", 101, 0, ""}},
       {CS::ConnOpenSyn, CS::ConnCloseFin}},
      {"IPv6 client SYN and FIN",
       {{'c', "S", 100, 0, "", 0, true}, {'c', "FA", 101, 501, "", 0, true}},
       {CS::ConnOpenSyn, CS::ConnCloseFin}},
  };
  // The watched endpoints are looked up one way in a short set and another way in a long one.
  for (int extra : {0, 8}) {
    for (const Case& c : cases) {
      testing::RunOptions o;
      o.bindings.push_back(*TcpAddr::FromText(testing::kServerIp6, testing::kServerPort));
      for (int i = 0; i < extra; ++i) {
        o.bindings.push_back(*TcpAddr::FromText("10.9.9." + std::to_string(i + 1), testing::kServerPort));
      }
      testing::SnifferRun r = testing::RunCaptureFile(c.segs, testing::AlwaysDone, o);
      EXPECT_EQ(r.events, c.events) << c.name << " with " << o.bindings.size() << " bindings";
      // No event means the sniffer must never have created a handler, so the log stays empty.
      if (c.events.empty()) {
        EXPECT_EQ(r.log->Size(), 0u) << c.name << ": no connection, no handler";
      }
    }
  }
}

// The connection whose close calls come right before the first call of `id`.
char ClosedBefore(const std::vector<std::string>& calls, char id) {
  // Finds the first call of `id` and looks at the entry just before it, returning that entry's
  // handler letter when it is a clear. For example, {"a rsp nil", "a clear", "c rsp nil"} with 'c'
  // gives 'a'. It gives '?' when `id` is absent, when `id`'s call is the very first, or when the
  // preceding call is not a clear.
  auto first = std::find_if(calls.begin(), calls.end(), [&](const std::string& c) { return c[0] == id; });
  if (first == calls.begin() || first == calls.end() || (first - 1)->substr(1) != " clear") return '?';
  return (*(first - 1))[0];
}

// With room for two connections, client 3's SYN evicts client 1, the least recently used. Client
// 1's later data then evicts client 2 and reopens client 1 without a SYN, under a new handler.
// That gives two ConnCloseLru events in total.
TEST(ConnectionSniffer, EvictsTheLeastRecentlyUsedConnectionWhenFull) {
  testing::SnifferRun r = testing::RunCaptureFile({{'c', "S", 100, 0, "", 1},
                                                   {'c', "S", 100, 0, "", 2},
                                                   {'c', "S", 100, 0, "", 3},
                                                   {'c', "PA", 101, 501, "q;", 1}},
                                                  testing::AlwaysDone, {.maxConn = 2});
  EXPECT_EQ(r.events, (std::vector<ConnectionState>{CS::ConnOpenSyn, CS::ConnOpenSyn, CS::ConnCloseLru,
                                                    CS::ConnOpenSyn, CS::ConnCloseLru, CS::ConnOpenNoSyn}));
  std::vector<std::string> calls = r.log->Texts();
  // At least 14 calls are required, yet only the first 13 are compared; the calls after the data
  // request are left unchecked.
  ASSERT_GE(calls.size(), 14u);
  // Clients 1, 2, 3 get handlers a, b, c; client 1 comes back as d after its eviction.
  const std::vector<std::string> want = {"a rsp nil", "a clear",   "b rsp nil", "b clear",   "a rsp nil",
                                         "a clear",   "c rsp nil", "c clear",   "b rsp nil", "b clear",
                                         "d rsp nil", "d reset",   "d req q;"};
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 13), want);
}

// Both cases allow two connections and check, through ClosedBefore, which handler is cleared just
// before client 3's handler starts. In the first case client 1's ACK arrives while its request is
// still unanswered, so it counts as use, and client 2 (b) is evicted. In the second case the ACK
// only acknowledges a response already seen, so client 1 (a) stays the oldest and is evicted.
TEST(ConnectionSniffer, AcknowledgementsKeepAWaitingClientWarm) {
  struct Case {
    const char* name;
    std::vector<Seg> segs;
    char evicted;
  };
  const Case cases[] = {
      {"an ACK after the client's request moves it to the back",
       {{'c', "S", 100, 0, "", 1},
        {'c', "S", 100, 0, "", 2},
        {'c', "PA", 101, 501, "q;", 1},
        {'c', "PA", 101, 501, "q;", 2},
        {'c', "A", 103, 501, "", 1},
        {'c', "S", 100, 0, "", 3}},
       'b'},
      {"an ACK after the server's response leaves the order",
       {{'c', "S", 100, 0, "", 1},
        {'c', "S", 100, 0, "", 2},
        {'c', "PA", 101, 501, "q;", 1},
        {'s', "PA", 501, 103, "r;", 1},
        {'c', "PA", 101, 501, "q;", 2},
        {'c', "A", 103, 503, "", 1},
        {'c', "S", 100, 0, "", 3}},
       'a'},
  };
  for (const Case& c : cases) {
    testing::SnifferRun r = testing::RunCaptureFile(c.segs, testing::AlwaysDone, {.maxConn = 2});
    EXPECT_EQ(ClosedBefore(r.log->Texts(), 'c'), c.evicted) << c.name;
  }
}

TEST(ConnectionSniffer, CaptureModesDecideWhereHandlersRun) {
  // Client 1 has a message kept buffered ("b"); client 2's messages are all answered at once.
  const std::vector<Seg> segs = {
      {'c', "PA", 101, 501, "a;", 1}, {'c', "PA", 101, 501, "x;", 2}, {'c', "PA", 103, 501, "b", 1},
      {'s', "PA", 501, 103, "y;", 2}, {'c', "PA", 104, 501, "c;", 1}, {'c', "PA", 103, 503, "z;", 2},
      {'s', "PA", 501, 106, "r;", 1},
  };
  // Under UntilSemicolon, "b" stays buffered until "c;" arrives, so the handler sees "req b" and
  // then the joined "req bc;".
  const std::vector<std::string> client1 = {"rsp nil", "reset",  "req a;",  "req b", "req bc;",
                                            "req nil", "rsp r;", "rsp nil", "clear"};
  const std::size_t client1_inline_in_auto = 4;  // up to and including the first kept segment

  for (CapSyncMode mode : {CapSyncMode::Sync, CapSyncMode::Async, CapSyncMode::Auto}) {
    testing::SnifferRun r = testing::RunCaptureFile(segs, testing::UntilSemicolon, {.mode = mode});
    // RunCaptureFile runs the sniffer on the calling thread, so a call counts as inline when it
    // ran on this test thread.
    const std::thread::id capture_thread = std::this_thread::get_id();
    EXPECT_EQ(r.log->Texts('a'), client1) << CapSyncModeName(mode);
    std::size_t a_calls = 0;
    for (const testing::Call& c : r.log->All()) {
      bool inline_call = c.thread == capture_thread;
      // Sync runs every call inline and Async runs none inline. Auto runs all of client 2's calls
      // (b) inline, and only client 1's first four calls, after which client 1 moves to a task.
      // The counter a_calls is read before it is incremented, so it counts client 1's earlier
      // calls only.
      bool want_inline = mode == CapSyncMode::Sync ||
                         (mode == CapSyncMode::Auto && (c.id == 'b' || a_calls < client1_inline_in_auto));
      EXPECT_EQ(inline_call, want_inline) << CapSyncModeName(mode) << " " << c.id << " " << c.text;
      if (c.id == 'a') ++a_calls;
    }
  }
}

// A sniffer over a ChanSource, run on a task of its own.
struct LiveSniffer {
  // The shared handles to the source's packet channel, break counter and progress are taken before
  // the source is moved into the sniffer. This lets the test feed segments and observe progress
  // afterwards. The sniffer watches kServerIp:9200 and records its handler calls with `script`.
  explicit LiveSniffer(const std::string& device, testing::Script script = testing::AlwaysDone,
                       CapSyncMode mode = CapSyncMode::Sync) {
    auto src = std::make_unique<testing::ChanSource>();
    packets = src->Packets();
    breaks = src->Breaks();
    processed = src->Processed();
    sniffer =
        TcpConnectionSniffer::New(device, std::move(src), {*TcpAddr::FromText(testing::kServerIp, 9200)},
                                  testing::RecordingFactory(log, std::move(script)), false);
    sniffer->SetConnectionEvent(events);
    sniffer->SetExitedCh(exited);
    sniffer->SetSyncMode(mode);
  }
  void Start(int maxConn = 100) {
    // The lambda holds its own shared_ptr, so the sniffer stays alive until Run returns on the
    // task.
    done = Go("sniffer", [s = sniffer, maxConn] { s->Run(maxConn); });
  }
  void Feed(const Seg& s) {
    packets->Send(testing::Packet(s));
    // Settle waits for this count, so every segment sent must go through Feed.
    ++fed;
  }
  // Waits until the sniffer has finished every segment fed.
  void Settle() { processed->WaitFor(fed); }
  void End() {
    // Closing the channel ends the sniffer's input; waiting on `done` makes sure Run has returned
    // before the test inspects anything.
    packets->Close();
    done->Wait();
  }

  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  // Events are buffered here and read only after the run, through TryRecv.
  std::shared_ptr<Chan<ConnectionState>> events = MakeChan<ConnectionState>(1000);
  std::shared_ptr<Signal> exited = MakeSignal();
  std::shared_ptr<Chan<capture::TcpPacket>> packets;
  std::shared_ptr<std::atomic<int>> breaks;
  std::shared_ptr<testing::ChanSource::Progress> processed;
  int fed = 0;
  std::shared_ptr<TcpConnectionSniffer> sniffer;
  std::shared_ptr<Signal> done;
};

TEST(ConnectionSniffer, StatisticsWhileRunningAndByteCounters) {
  LiveSniffer live("stats-dev");
  auto before = live.sniffer->GetPacketStats();
  // Statistics are refused with EndOfInput until Run is active.
  EXPECT_TRUE(before.err.Is(EndOfInput())) << "not running yet";

  const GlobalStats start = GetGlobalStats();
  // Clears the traffic flag so that only this run's segments can set it.
  consumeTrafficSeen();
  live.Start();
  live.Feed({'c', "S", 100, 0, "", 1});
  live.Feed({'c', "PA", 101, 501, "abc", 1});
  live.Feed({'c', "PA", 101, 501, "q;", 2});
  live.Feed({'s', "PA", 501, 104, "xy", 1});
  live.Feed({'s', "A", 1, 1, "", 9});  // of no connection: counted all the same
  live.Settle();
  auto stats = live.sniffer->GetPacketStats();
  ASSERT_TRUE(stats.err.IsNil()) << stats.err.Message();
  // Captured counts all five segments, including the one of no connection. Only clients 1 and 2
  // are tracked.
  EXPECT_EQ(stats.value.Captured, 5u);
  EXPECT_EQ(stats.value.ConnTracked, 2u);
  const GlobalStats now = GetGlobalStats();
  // Payload plus 40 header bytes per segment.
  EXPECT_EQ(now.requestBytes - start.requestBytes, 40u + 43u + 42u);
  // The response side counts 40+2 for "xy" plus 40 for the bare ACK of client 9.
  EXPECT_EQ(now.responseBytes - start.responseBytes, 42u + 40u);
  EXPECT_TRUE(consumeTrafficSeen()) << "a request and a response with payload were seen";
  // Reading the flag clears it, so a second read without new traffic is false.
  EXPECT_FALSE(consumeTrafficSeen());

  live.End();
  EXPECT_TRUE(live.sniffer->GetPacketStats().err.Is(EndOfInput())) << "no longer running";
  EXPECT_TRUE(live.exited->Closed());
}

// A request alone never sets the traffic flag, and a response alone opens no connection.
TEST(ConnectionSniffer, TrafficNeedsBothDirections) {
  consumeTrafficSeen();
  testing::RunCaptureFile({{'c', "PA", 101, 501, "q;"}}, testing::AlwaysDone);
  EXPECT_FALSE(consumeTrafficSeen());
  testing::RunCaptureFile({{'s', "PA", 501, 101, "r;"}}, testing::AlwaysDone);
  EXPECT_FALSE(consumeTrafficSeen()) << "a segment of no connection is not traffic";
}

TEST(ConnectionSniffer, EndingOneSnifferStopsTheOthers) {
  LiveSniffer a("dev-a"), b("dev-b"), c("dev-c");
  a.Start();
  b.Start();
  c.Start();
  // Every sniffer is registered once it has processed a segment.
  for (LiveSniffer* s : {&a, &b, &c}) {
    s->Feed({'s', "A", 1, 1, ""});
    s->Settle();
  }
  a.End();
  // Only `a` is ended by the test; b and c must return by themselves, with their sources
  // interrupted at least once.
  b.done->Wait();
  c.done->Wait();
  EXPECT_GE(b.breaks->load(), 1);
  EXPECT_GE(c.breaks->load(), 1);
  for (LiveSniffer* s : {&a, &b, &c}) EXPECT_TRUE(s->exited->Closed());
}

// The handler runs inline (Sync, the default). Its panic ends this sniffer's Run, which still
// clears the first client's handler, logs one warning naming the device, and stops the other
// running sniffer.
TEST(ConnectionSniffer, APanicInAnInlineHandlerEndsTheSniffer) {
  testing::LogCapture logs;
  LiveSniffer other("panic-other");
  other.Start();
  other.Feed({'s', "A", 1, 1, ""});
  other.Settle();

  auto log = std::make_shared<CallLog>();
  auto exited = MakeSignal();
  auto sniffer = TcpConnectionSniffer::New(
      "panic-dev",
      testing::OpenCapture(
          testing::WriteCapture({{'c', "PA", 101, 501, "boom", 1}, {'c', "PA", 101, 501, "x;", 2}})),
      {*TcpAddr::FromText(testing::kServerIp, 9200)},
      testing::RecordingFactory(log,
                                [](bool, std::string_view b) -> DecoderResponse {
                                  // Payload "boom" panics the handler; every other request is
                                  // reported done.
                                  if (b == "boom") ThrowPanic("decoder blew up");
                                  return DecoderResponse::DecoderDone;
                                }),
      false);
  sniffer->SetExitedCh(exited);
  sniffer->Run(10);  // returns: the panic is contained

  EXPECT_EQ(log->Texts(),
            (std::vector<std::string>{"a rsp nil", "a reset", "a req boom", "a rsp nil", "a clear"}))
      << "the second client is never reached; the first is still closed";
  auto warned = logs.Matching("TCP sniffer exiting with panic:");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("TCP sniffer exiting with panic: panic-dev decoder blew up"), std::string::npos)
      << warned[0];
  EXPECT_TRUE(exited->Closed());
  EXPECT_TRUE(sniffer->GetPacketStats().err.Is(EndOfInput()));
  other.done->Wait();  // stopped by the panicking sniffer's exit steps
}

// A capacity of zero is rejected at once with one log line. Run still closes the exited signal,
// and statistics are refused afterwards.
TEST(ConnectionSniffer, ZeroMaxConnEndsTheSnifferAtOnce) {
  testing::LogCapture logs;
  LiveSniffer live("zero-dev");
  live.sniffer->Run(0);
  EXPECT_EQ(logs.Matching("invalid list capacity").size(), 1u);
  EXPECT_TRUE(live.exited->Closed());
  EXPECT_TRUE(live.sniffer->GetPacketStats().err.Is(EndOfInput()));
}

// In Async mode a panic inside a connection's task is logged as recovered and drops only that
// connection from the table. Client 1's next segment therefore opens a fresh connection, which
// yields three ConnOpenNoSyn events and no close event for the failed one.
TEST(ConnectionSniffer, APanicInATaskForgetsOnlyThatConnection) {
  testing::LogCapture logs;
  LiveSniffer live(
      "task-panic",
      [](bool, std::string_view b) -> DecoderResponse {
        if (b == "boom") ThrowPanic("task decoder blew up");
        return DecoderResponse::DecoderDone;
      },
      CapSyncMode::Async);
  FakeClock clock;
  // A pool of two workers runs the connection tasks, and the fake clock drives their timers.
  live.sniffer->SetTaskRuntime(std::make_shared<WorkerPool>(2, "panic-tasks"), clock);
  live.Start();
  live.Feed({'c', "PA", 101, 501, "boom", 1});
  live.Feed({'c', "PA", 101, 501, "x;", 2});
  live.log->WaitForCalls(5 + 3);  // a: rsp nil reset req boom rsp nil clear; b: rsp nil reset req x;
  live.Settle();
  auto stats = live.sniffer->GetPacketStats();
  EXPECT_EQ(stats.value.ConnTracked, 1u) << "the failed connection left the table";
  live.Feed({'c', "PA", 105, 501, "y;", 1});  // client 1 again: a new connection
  live.End();
  EXPECT_EQ(logs.Matching("Recovered from panic: task-panic task decoder blew up").size(), 1u);
  std::vector<ConnectionState> events;
  while (auto e = live.events->TryRecv()) events.push_back(*e);
  EXPECT_EQ(events, (std::vector<ConnectionState>{CS::ConnOpenNoSyn, CS::ConnOpenNoSyn, CS::ConnOpenNoSyn}));
  // When the run ends, no connection is still held by a task.
  EXPECT_EQ(live.sniffer->ActiveAsyncConns(), 0);
}

// A pool with zero workers never runs the task, so Run can only return through its exit timeout.
// On the fake clock it is still running at 5 s minus 1 ms and returns at exactly 5 s, logging the
// remaining count once.
TEST(ConnectionSniffer, ExitsAfterFiveSecondsWhenTasksDoNotFinish) {
  testing::LogCapture logs;
  FakeClock clock;
  auto pool = std::make_shared<WorkerPool>(0, "stuck");  // nothing runs the tasks
  auto sniffer = TcpConnectionSniffer::New(
      "stuck-dev", testing::OpenCapture(testing::WriteCapture({{'c', "PA", 101, 501, "x;"}})),
      {*TcpAddr::FromText(testing::kServerIp, 9200)},
      testing::RecordingFactory(std::make_shared<CallLog>(), testing::AlwaysDone), false);
  sniffer->SetSyncMode(CapSyncMode::Async);
  sniffer->SetTaskRuntime(pool, clock);
  auto done = Go("stuck", [sniffer] { sniffer->Run(10); });
  clock.BlockUntilTimers(1);  // the sniffer waits for its task
  clock.Advance(5s - 1ms);
  EXPECT_FALSE(done->Closed());
  clock.Advance(1ms);
  done->Wait();
  EXPECT_EQ(logs.Matching("[stuck-dev] TCP sniffer: exiting with 1 async conns still active").size(), 1u);
  // Running the pending task afterwards brings the active count back to zero.
  pool->RunPending();  // the task finishes on its own
  EXPECT_EQ(sniffer->ActiveAsyncConns(), 0);
}

// True when `want` occurs in `calls` in this order (other calls may come between).
bool InOrder(const std::vector<std::string>& calls, const std::vector<std::string>& want) {
  // Each search starts just after the previous match, so a call wanted twice must occur twice. For
  // example, {"x", "y", "x"} contains {"x", "x"}, but {"x", "y"} does not.
  auto at = calls.begin();
  for (const std::string& w : want) {
    at = std::find(at, calls.end(), w);
    if (at == calls.end()) return false;
    ++at;
  }
  return true;
}

std::string Joined(const std::vector<std::string>& calls) {
  std::string out;
  // Each call is wrapped in brackets, so failure messages show where one call ends and the next
  // begins.
  for (const std::string& c : calls) out += "[" + c + "] ";
  return out;
}

// The last message of a connection and the answer to a request that crosses the sequence wrap reach
// the handler, and the close is counted once, in every capture mode.
TEST(ConnectionSniffer, ClosingSegmentsAndTheSequenceWrapLoseNoMessage) {
  // For the wrap cases, 0xfffffffe plus 2 bytes ends at 0, and 0xfffffffa plus "abcdef" (6 bytes)
  // also ends at 0, so the next part starts at sequence 0. In the reordered response, "r2" at 0
  // arrives after "r3;" at 2 and must still be joined in sequence order as "r1r2r3;". A connection
  // that ends only with the capture, and without a FIN, gets no close event.
  struct Case {
    const char* name;
    std::vector<Seg> segs;
    std::vector<std::string> calls;  // must occur in this order
    std::vector<ConnectionState> events;
  };
  const Case cases[] = {
      {"server writes and closes in one segment",
       {{'c', "S", 100, 0, ""}, {'c', "PA", 101, 501, "q;"}, {'s', "FPA", 501, 103, "r;"}},
       {"req q;", "rsp r;"},
       {CS::ConnOpenSyn, CS::ConnCloseFin}},
      {"client half-closes after its request",
       {{'c', "S", 100, 0, ""},
        {'c', "PA", 101, 501, "q;"},
        {'c', "FA", 103, 501, ""},
        {'s', "PA", 501, 104, "r;"},
        {'s', "FA", 503, 104, ""}},
       {"req q;", "rsp r;"},
       {CS::ConnOpenSyn, CS::ConnCloseFin}},
      {"client sends its request with FIN",
       {{'c', "S", 100, 0, ""},
        {'c', "FPA", 101, 501, "q;"},
        {'s', "PA", 501, 104, "r;"},
        {'s', "FA", 503, 104, ""}},
       {"req q;", "rsp r;"},
       {CS::ConnOpenSyn, CS::ConnCloseFin}},
      {"half-closed connection ended by RST counts its FIN",
       {{'c', "PA", 101, 501, "q;"},
        {'c', "FA", 103, 501, ""},
        {'s', "PA", 501, 104, "r;"},
        {'s', "R", 503, 0, ""}},
       {"req q;", "rsp r;"},
       {CS::ConnOpenNoSyn, CS::ConnCloseFin}},
      {"half-closed connection at the end of the capture",
       {{'c', "PA", 101, 501, "q;"}, {'c', "FA", 103, 501, ""}, {'s', "PA", 501, 104, "r;"}},
       {"req q;", "rsp r;"},
       {CS::ConnOpenNoSyn, CS::ConnCloseFin}},
      {"client FIN with nothing outstanding closes at once",
       {{'c', "PA", 101, 501, "q;"},
        {'s', "PA", 501, 103, "r;"},
        {'c', "FA", 103, 503, ""},
        {'s', "PA", 503, 104, "x;"}},
       {"req q;", "rsp r;"},
       {CS::ConnOpenNoSyn, CS::ConnCloseFin}},
      {"request ending exactly at sequence 0",
       {{'c', "PA", 0xfffffffe, 501, "q;"}, {'s', "PA", 501, 0, "r;"}},
       {"req q;", "rsp r;"},
       {CS::ConnOpenNoSyn}},
      {"request crossing the wrap, second part first after a buffered head",
       {{'c', "PA", 0xfffffffa, 501, "abcdef"}, {'c', "PA", 0, 501, "g;"}, {'s', "PA", 501, 2, "r;"}},
       {"req abcdefg;", "rsp r;"},
       {CS::ConnOpenNoSyn}},
      {"request crossing the wrap with a retransmission",
       {{'c', "PA", 0xfffffffa, 501, "abcdef"},
        {'c', "PA", 0, 501, "g;"},
        {'c', "PA", 0xfffffffa, 501, "abcdef"},
        {'s', "PA", 501, 2, "r;"}},
       {"req abcdefg;", "rsp r;"},
       {CS::ConnOpenNoSyn}},
      {"response crossing the wrap, reordered",
       {{'c', "PA", 101, 0xfffffffe, "q;"},
        {'s', "PA", 0xfffffffe, 103, "r1"},
        {'s', "PA", 2, 103, "r3;"},
        {'s', "PA", 0, 103, "r2"}},
       {"req q;", "rsp r1r2r3;"},
       {CS::ConnOpenNoSyn}},
  };
  for (const Case& c : cases) {
    // Every case is run in each capture mode.
    for (CapSyncMode mode : {CapSyncMode::Sync, CapSyncMode::Async, CapSyncMode::Auto}) {
      testing::SnifferRun r = testing::RunCaptureFile(c.segs, testing::UntilSemicolon, {.mode = mode});
      const std::vector<std::string> calls = r.log->Texts('a');
      EXPECT_TRUE(InOrder(calls, c.calls))
          << c.name << " (" << CapSyncModeName(mode) << "): " << Joined(calls);
      EXPECT_EQ(r.events, c.events) << c.name << " (" << CapSyncModeName(mode) << ")";
    }
  }
}

// In auto mode the segment that moves a connection to its task leaves a partial message behind: the
// task's stall timer must offer it to the handler even if nothing else ever arrives.
TEST(ConnectionSniffer, AutoModeStartsTheStallTimerOfTheSwitchingSegment) {
  FakeClock clock;  // outlives the sniffer and the task's timer
  LiveSniffer live("auto-stall", testing::UntilSemicolon, CapSyncMode::Auto);
  live.sniffer->SetTaskRuntime(std::make_shared<WorkerPool>(1, "stall-tasks"), clock);
  live.Start();
  // "partial" has no semicolon, so UntilSemicolon keeps it waiting and only the stall timer can
  // deliver it.
  live.Feed({'c', "PA", 101, 501, "partial"});
  live.Settle();
  live.log->WaitForCalls(3);  // rsp nil, reset, req partial
  // Nothing else arrives: the timer doubles from 0.2 s and forces the delivery 12.6 s after the segment.
  for (auto step : {200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms}) {
    // Each advance waits until the task's timer is registered; advancing earlier would pass before
    // the timer exists, and it would never fire.
    clock.BlockUntilTimers(1);
    clock.Advance(step);
  }
  live.log->WaitForCalls(5);
  EXPECT_EQ(live.log->Texts('a'),
            (std::vector<std::string>{"rsp nil", "reset", "req partial", "req partial", "req nil"}));
  live.End();
}

// After the handler's answer to "!x", exactly one ConnEncrypted event is sent. The later segments
// from both directions reach no handler, and the connection stays in the table until the handler
// is cleared at the end.
TEST(ConnectionSniffer, GivingUpSendsOneEventAndDropsTheRest) {
  LiveSniffer live("giveup-dev", testing::UntilSemicolon);
  live.Start();
  live.Feed({'c', "PA", 101, 501, "!x"});
  live.Feed({'c', "PA", 103, 501, "more"});
  live.Feed({'s', "PA", 501, 107, "r;"});
  live.Settle();
  EXPECT_EQ(live.sniffer->GetPacketStats().value.ConnTracked, 1u) << "an ignored connection stays tracked";
  live.End();
  std::vector<ConnectionState> events;
  while (auto e = live.events->TryRecv()) events.push_back(*e);
  EXPECT_EQ(events, (std::vector<ConnectionState>{CS::ConnOpenNoSyn, CS::ConnEncrypted}));
  EXPECT_EQ(live.log->Texts(), (std::vector<std::string>{"a rsp nil", "a reset", "a req !x", "a clear"}));
}

}  // namespace
}  // namespace qv::tcp
