// The link against Go's gob over a unix socket: ConnectToMetrics (the active role) sends samples to
// the reference peer's serve mode and reads its MetricAgentData records back; the passive role
// serves the peer's dial mode.

#include "link/connect_to_metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/task.h"
#include "gobpeer.h"
#include "link/gob_decoder.h"
#include "link/gob_encoder.h"
#include "link/link_records.h"
#include "link_test_support.h"
#include "log/capture_output.h"
#include "peer_values.h"

namespace qv::link {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::RecordingCheckins;
using testing::RecvWithin;

// Encodes bytes as standard base64 with '=' padding, the form Go's JSON writes for a byte slice.
// "abcd" gives "YWJj" for the full group "abc" and "ZA==" for the tail "d"; empty input gives an
// empty string.
std::string base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // The condition i + 2 < size keeps the loop to full 3-byte groups and does not underflow on
  // inputs shorter than 3.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  // A tail of one byte gives two characters and "=="; a tail of two gives three characters and one
  // "=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A plan as Go's JSON encoder writes the interface value the peer decoded.
json planJSON(const api::AnyValue& a) {
  using K = api::AnyValue::Kind;
  // Each kind maps to what Go prints for the decoded interface value: nil as null, bytes as a
  // base64 string, lists and maps recursively.
  switch (a.GetKind()) {
    case K::kNil:
      return nullptr;
    case K::kBool:
      return a.GetBool();
    case K::kInt:
      return a.GetInt();
    case K::kUint:
      return a.GetUint();
    case K::kFloat:
      return a.GetFloat();
    case K::kString:
      return a.GetText();
    case K::kBytes:
      return base64(a.GetText());
    case K::kList: {
      json out = json::array();
      for (const auto& e : a.GetList()) out.push_back(planJSON(e));
      return out;
    }
    case K::kMap: {
      json out = json::object();
      for (const auto& [k, e] : a.GetMap()) out[k] = planJSON(e);
      return out;
    }
  }
  // Reached only for a kind the switch does not list.
  return nullptr;
}

// The peer prints each sample it decoded as Go's JSON of its QuerySample struct.
void expectPrinted(const json& got, const api::QuerySample& want) {
  EXPECT_EQ(got.at("Query"), want.Query);
  EXPECT_EQ(got.at("Database"), want.Database);
  EXPECT_EQ(got.at("User"), want.User);
  EXPECT_EQ(got.at("Origin"), want.Origin);
  EXPECT_EQ(got.at("ApplicationName"), want.ApplicationName);
  EXPECT_EQ(got.at("Host"), want.Host);
  EXPECT_EQ(got.at("Ts"), want.Ts);
  EXPECT_EQ(got.at("Latency"), want.Latency);
  // An empty text is expected to print as null; any other text as base64.
  if (want.Text.empty()) {
    EXPECT_TRUE(got.at("Text").is_null());
  } else {
    // EXPECT_TRUE on == rather than EXPECT_EQ, so a failure reports the size and not the megabyte
    // of text.
    EXPECT_TRUE(got.at("Text") == base64(want.Text)) << "text of " << want.Text.size() << " bytes";
  }
  EXPECT_EQ(got.at("Truncated"), want.Truncated);
  EXPECT_EQ(got.at("SampleError"), want.SampleError);
  EXPECT_EQ(got.at("SampleWarnings"), want.SampleWarnings);
  EXPECT_EQ(got.at("Plan"), planJSON(want.Plan));
  // No failed rules is expected as null; otherwise as objects with Id and Message, in order.
  if (want.FailedRules.empty()) {
    EXPECT_TRUE(got.at("FailedRules").is_null());
  } else {
    json rules = json::array();
    for (const auto& r : want.FailedRules) rules.push_back({{"Id", r.Id}, {"Message", r.Message}});
    EXPECT_EQ(got.at("FailedRules"), rules);
  }
  if (want.ExplainError) {
    EXPECT_EQ(got.at("ExplainError"), (json{{"Code", want.ExplainError->Code},
                                            {"CodeStr", want.ExplainError->CodeStr},
                                            {"Message", want.ExplainError->Message}}));
  } else {
    EXPECT_TRUE(got.at("ExplainError").is_null());
  }
  EXPECT_EQ(got.at("ConnectionId"), want.ConnectionId);
  // An empty map prints as null; a value of zero bytes as null inside the map, as the comment
  // below says.
  if (want.Internal.empty()) {
    EXPECT_TRUE(got.at("Internal").is_null());
  } else {
    json internal = json::object();
    // Go reads zero bytes back as a nil slice, which its JSON writes as null.
    for (const auto& [k, v] : want.Internal) internal[k] = v.empty() ? json(nullptr) : json(base64(v));
    EXPECT_EQ(got.at("Internal"), internal);
  }
  EXPECT_EQ(got.at("TextEmptyReason"), want.TextEmptyReason);
}

// One JSON value per line. json::parse throws on a line that is not JSON, which fails the test.
std::vector<json> jsonLines(const std::string& text) {
  std::vector<json> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) out.push_back(json::parse(line));
  return out;
}

// A sample that sets every field. Its Text is exactly 1 MiB, and its plan has a list with one
// value of each AnyValue kind.
api::QuerySample largeSample() {
  using A = api::AnyValue;
  api::QuerySample s;
  s.Query = 0xfedcba9876543210;
  s.Database = "logs-2026";
  s.User = "elastic";
  s.Origin = "10.1.2.3:55000";
  s.ApplicationName = "kibana";
  s.Host = 42;
  s.Ts = 1800000000;
  s.Latency = 0.0625;
  s.Text.reserve(1 << 20);
  // Appends numbered lines until at least 1 << 20 bytes; the resize below trims the overshoot.
  for (int i = 0; s.Text.size() < (1 << 20); ++i)
    s.Text += "{\"query\":{\"match\":{\"n\":" + std::to_string(i) + "}}}\n";
  s.Text.resize(1 << 20);
  s.Truncated = true;
  s.SampleError = "partial";
  s.SampleWarnings = 2;
  s.Plan = A::FromMap({{"steps", A::FromList({A::String("scan"), A::Int(-3), A::Uint(3), A::Float(0.5),
                                              A::Bool(true), A(), A::Bytes("\x01\x02")})},
                       {"cost", A::Float(12.25)}});
  s.FailedRules = {{"no-wildcard", "leading wildcard"}, {"size", ""}};
  s.ExplainError = api::ExplainError{-7, "EXPLAIN", "not allowed"};
  s.ConnectionId = "conn-9";
  // The empty value checks the null printing of zero bytes in expectPrinted.
  s.Internal = {{"raw", std::string("\x00\xff\x10", 3)}, {"empty", ""}};
  s.TextEmptyReason = "none";
  return s;
}

class MetricsLinkTest : public ::testing::Test {
 protected:
  // Gobpeer gives the path of the peer program or an empty string with a reason; the ASSERT then
  // stops the test before its body runs.
  void SetUp() override {
    std::string why;
    peer_ = testing::Gobpeer(&why);
    ASSERT_FALSE(peer_.empty()) << why;
  }

  std::string peer_;
  testing::TempDir dir_;
  RecordingCheckins checkins_;
};

TEST_F(MetricsLinkTest, SamplesReachGoAndConnectionRecordsComeBack) {
  log::CaptureOutput logs;
  const std::string runDir = dir_.path() + "/run";
  const Result<std::string> path = MetricsSocketPath(runDir, "qv-es-metrics", 42);
  ASSERT_TRUE(path.ok());
  // The socket path is the run directory, then "<name>_<id>", then "ipc".
  EXPECT_EQ(path.value, runDir + "/qv-es-metrics_42/ipc");
  // The directory is made here before the peer in serve mode is started on the path.
  std::filesystem::create_directories(runDir + "/qv-es-metrics_42");
  testing::Process peer({peer_, "serve", path.value}, dir_.path() + "/samples.jsonl",
                        dir_.path() + "/peer.err");

  std::vector<api::QuerySample> sent = testing::PeerQuerySamples();
  sent.push_back(largeSample());
  // All samples are queued before the link starts and are read from this queue by the link.
  auto samples = MakeChan<std::shared_ptr<const api::QuerySample>>(102);
  for (const auto& s : sent) samples->Send(std::make_shared<const api::QuerySample>(s));
  auto done = MakeChan<int>(0);
  auto conninfo = MakeChan<MetricAgentData>(8);
  ExitRequestHolder holder;
  LinkEnv env;
  env.startCheckin = checkins_.Starter();
  // ConnectToMetrics blocks until it is stopped, so it runs on its own task and signals its end on
  // done.
  const auto finished = Go("ConnectToMetrics", [&] {
    ConnectToMetrics(samples, done, runDir, 42, conninfo, holder, "qv-es-metrics", env);
  });

  // The peer's records of Type 1 and 2 are passed on; the one of Type 0 is dropped.
  for (const MetricAgentData& want : {testing::PeerMetrics()[1], testing::PeerMetrics()[2]}) {
    const auto got = RecvWithin(*conninfo);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Type, want.Type);
    EXPECT_EQ(got->Name, want.Name);
    EXPECT_EQ(got->Value, want.Value);
  }
  // The holder gets the link's exit request while it runs.
  EXPECT_TRUE(holder.Load() != nullptr);
  // The reader of the peer's records may pass them on before the forwarding side has begun.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!holder.Forwarding() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(holder.Forwarding()) << "the shutdown waits for a connected link to drain the queue";

  // Closing the samples queue stops the link once the queued samples are out, and the link's own
  // closing of the connection is no error to report.
  samples->Close();
  // Closing the samples queue alone brings the completion.
  EXPECT_TRUE(RecvWithin(*done));
  finished->Wait();
  EXPECT_FALSE(holder.Forwarding());
  EXPECT_EQ(logs.Text().find("error reading server vars"), std::string::npos) << logs.Text();
  // Nothing further arrives: the record of Type 0 was not passed on.
  EXPECT_TRUE(conninfo->TryRecv() == std::nullopt);
  // The peer exits 0 once the link has closed the connection; its stderr is shown on failure.
  ASSERT_EQ(peer.Wait(30s), 0) << testing::ReadFile(dir_.path() + "/peer.err");

  const std::vector<json> printed = jsonLines(testing::ReadFile(dir_.path() + "/samples.jsonl"));
  // The peer prints one line per decoded sample, in the order sent.
  ASSERT_EQ(printed.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    expectPrinted(printed[i], sent[i]);
  }
  EXPECT_TRUE(checkins_.WaitFor("connectToMetrics", kStateOK));
  EXPECT_TRUE(checkins_.WaitFor("connectToMetrics", kStateExited));
  // Check-in counts: one forwardSamples OK per sample sent and three collectServerVars OKs.
  EXPECT_TRUE(checkins_.WaitFor("forwardSamples", kStateOK, static_cast<int>(sent.size())));
  EXPECT_TRUE(checkins_.WaitFor("collectServerVars", kStateOK, 3));
}

// The metrics agent's side: listen, read the peer's samples, write MetricAgentData records back.
TEST_F(MetricsLinkTest, PassiveRoleServesGo) {
  const std::string path = dir_.path() + "/run/qv-es-metrics_7/ipc";
  auto received = MakeChan<api::QuerySample>(8);
  auto readAll = MakeChan<std::shared_ptr<Conn>>(4);  // connections whose peer sent all it had
  auto wrote = MakeChan<std::shared_ptr<Conn>>(4);    // connections that got our records
  // The first function reads samples until the peer ends its output, then reports done. Any other
  // decode error asks for a new connection.
  std::vector<CommFunc> funcs{
      [received, readAll](const std::shared_ptr<Conn>& conn, const std::shared_ptr<Signal>&) {
        gob::Decoder dec(*conn);
        for (;;) {
          api::QuerySample s;
          if (Error err = DecodeQuerySample(dec, s)) {
            if (!err.Is(EndOfInput())) return CommFuncExitcode::CommRestart;
            readAll->Send(conn);
            return CommFuncExitcode::CommDone;
          }
          received->Send(s);
        }
      },
      [wrote](const std::shared_ptr<Conn>& conn, const std::shared_ptr<Signal>& restart) {
        gob::Encoder enc(*conn, PlanRegistry());
        for (const MetricAgentData& m : testing::PeerMetrics()) {
          if (EncodeMetricAgentData(enc, m)) return CommFuncExitcode::CommRestart;
        }
        wrote->Send(conn);
        restart->Wait();
        return CommFuncExitcode::CommRestart;
      },
  };
  LinkEnv env;
  env.startCheckin = checkins_.Starter();
  const LinkExit exits = ConnectAgents(path, "metricsLink", false, nullptr, funcs, env);

  // Once a first client got through, the socket listens; the peer then takes the link over.
  auto first = MakeChan<int>(1);
  const LinkExit client =
      ConnectAgents(path, "", true, nullptr,
                    {[first](const std::shared_ptr<Conn>&, const std::shared_ptr<Signal>& restart) {
                      first->Send(1);
                      restart->Wait();
                      return CommFuncExitcode::CommExit;
                    }});
  ASSERT_TRUE(RecvWithin(*first));
  // In dial mode the peer sends its samples and prints the records it reads to metrics.jsonl.
  testing::Process peer({peer_, "dial", path}, dir_.path() + "/metrics.jsonl", dir_.path() + "/peer.err");

  for (const api::QuerySample& want : testing::PeerQuerySamples()) {
    const auto got = RecvWithin(*received);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Query, want.Query);
    EXPECT_EQ(got->Text, want.Text);
    EXPECT_TRUE(got->Plan == want.Plan);
    EXPECT_EQ(got->ExplainError.has_value(), want.ExplainError.has_value());
    EXPECT_EQ(got->Internal, want.Internal);
  }
  // The peer's connection is the one it ended; once our records are out on it, closing it makes the
  // peer print what it read and end.
  const auto peerConn = RecvWithin(*readAll);
  ASSERT_TRUE(peerConn);
  // The first client's connection may get our records first, so reports are skipped until the
  // peer's own connection comes.
  for (;;) {
    const auto got = RecvWithin(*wrote);
    ASSERT_TRUE(got);
    if (*got == *peerConn) break;
  }
  exits.request->Close();
  EXPECT_TRUE(exits.done->WaitFor(20s));
  ASSERT_EQ(peer.Wait(30s), 0) << testing::ReadFile(dir_.path() + "/peer.err");
  // The helper client is stopped only after the peer has ended.
  client.request->Close();
  client.done->Wait();

  const std::vector<json> printed = jsonLines(testing::ReadFile(dir_.path() + "/metrics.jsonl"));
  // All three records are printed in order, including the one of Type 0.
  ASSERT_EQ(printed.size(), 3u);
  for (std::size_t i = 0; i < printed.size(); ++i) {
    const MetricAgentData want = testing::PeerMetrics()[i];
    EXPECT_EQ(printed[i], (json{{"Type", want.Type}, {"Name", want.Name}, {"Value", want.Value}}));
  }
  // Two OK check-ins: one for the helper client's connection and one for the peer's.
  EXPECT_TRUE(checkins_.WaitFor("metricsLink", kStateOK, 2));
}

// The shutdown when no metrics agent runs: the link keeps dialing until the run sequence closes the
// stored exit request.
TEST_F(MetricsLinkTest, StopsThroughTheHolderWhileDialing) {
  auto samples = MakeChan<std::shared_ptr<const api::QuerySample>>(102);
  auto done = MakeChan<int>(0);
  ExitRequestHolder holder;
  LinkEnv env;
  env.startCheckin = checkins_.Starter();
  const auto finished = Go("ConnectToMetrics", [&] {
    ConnectToMetrics(samples, done, dir_.path(), 9, nullptr, holder, "qv-es-metrics", env);
  });
  // An Error check-in shows that a dial failed and the link is retrying.
  EXPECT_TRUE(checkins_.WaitFor("connectToMetrics", kStateError));
  // Closes the exit request the link stored, ending its dialing.
  holder.Close();
  EXPECT_TRUE(RecvWithin(*done));
  finished->Wait();
  EXPECT_TRUE(checkins_.WaitFor("connectToMetrics", kStateExited));
  // Without a connection the sample forwarder never starts.
  EXPECT_TRUE(checkins_.History("forwardSamples").empty());
}

// Close before Store closes the request as soon as it is stored; Close after Store closes it then.
// Repeated Close calls after that are checked to run without error.
TEST(ExitRequestHolder, ClosesTheRequestOnceWhicheverComesFirst) {
  ExitRequestHolder early;
  early.Close();
  auto request = MakeChan<bool>(1);
  early.Store(request);
  EXPECT_TRUE(request->Closed());
  early.Close();

  ExitRequestHolder late;
  auto other = MakeChan<bool>(1);
  late.Store(other);
  EXPECT_FALSE(other->Closed());
  late.Close();
  late.Close();
  EXPECT_TRUE(other->Closed());
}

TEST(MetricsSocketPath, TakesOnePlainNameOnly) {
  EXPECT_EQ(MetricsSocketPath("/var/run/quorvane", "qv-es-metrics", 42).value,
            "/var/run/quorvane/qv-es-metrics_42/ipc");
  // A trailing slash on the run directory is not doubled.
  EXPECT_EQ(MetricsSocketPath("/var/run/quorvane/", "m", 0).value, "/var/run/quorvane/m_0/ipc");
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "../../tmp/x", "a/b", std::string("a\0b", 3)}) {
    const Result<std::string> path = MetricsSocketPath("/var/run/quorvane", bad, 1);
    EXPECT_FALSE(path.ok()) << bad;
    EXPECT_NE(path.err.Message().find("invalid metrics agent name"), std::string::npos);
  }
}

// With a name that would leave the run directory nothing is dialed and the completion comes at once.
TEST(ConnectToMetrics, RefusesANameThatLeavesTheRunDirectory) {
  auto done = MakeChan<int>(1);
  ExitRequestHolder holder;
  // The bad name is refused inside the call, which returns at once; no samples queue is needed.
  ConnectToMetrics(nullptr, done, "/var/run/quorvane", 1, nullptr, holder, "../x");
  // done has room for one value, so sending it on this same thread does not block.
  EXPECT_TRUE(done->TryRecv());
  EXPECT_EQ(holder.Load(), nullptr);
}

}  // namespace
}  // namespace qv::link
