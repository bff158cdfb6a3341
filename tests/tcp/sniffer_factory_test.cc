// The sniffer constructors without live capture: dump-file sniffers over writer-made captures (VLAN
// tags, subsampled client ports, IPv6, unbound servers), the filter installation with its fallback
// and failures, and live opens that fail before or at activation.

#include "tcp/sniffer_factory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "capture/pcap_writer.h"
#include "tcp/capture_filter.h"
#include "tcp_test_support.h"

namespace qv::tcp {
namespace {

using testing::CallLog;
using testing::LogCapture;

// ---- Writer-made captures.

// One client's exchange with a server: handshake, request "q<port>", response "r<port>", FINs.
struct Conv {
  // Client port. SeenPorts reads it back out of the delivered payloads, so each exchange in one
  // capture needs its own.
  std::uint16_t port;
  std::vector<std::uint16_t> tags;  // VLAN ids, outermost first
  // Moves both endpoints to IPv6; the tags still apply.
  bool v6 = false;
  const char* server = nullptr;  // default 10.0.0.5 / 2001:db8::5
  std::uint16_t serverPort = 9200;
};

// Builds the nine frames of one exchange in capture order, with sequence numbers that follow the
// bytes each side sends. For port 40000 the request "q40000" is 6 bytes, so the response
// acknowledges 1007. Each FIN takes one more number, so the last frame carries seq 1008 and ack
// 5008: 5001, plus the 6-byte response, plus the server's FIN.
std::vector<std::vector<std::uint8_t>> Frames(const Conv& c, int linkType) {
  const std::string client = c.v6 ? "2001:db8::9" : "10.0.0.9";
  const std::string server = c.server ? c.server : (c.v6 ? "2001:db8::5" : "10.0.0.5");
  const std::string q = "q" + std::to_string(c.port), r = "r" + std::to_string(c.port);
  const auto qn = static_cast<std::uint32_t>(q.size()), rn = static_cast<std::uint32_t>(r.size());
  struct Step {
    bool fromClient;
    std::uint16_t flags;
    std::uint32_t seq, ack;
    std::string payload;
  };
  using namespace capture;
  // SYN and FIN each use up one sequence number, which is why the acknowledgement after a FIN is
  // one past the last data byte.
  const std::vector<Step> steps = {
      {true, kTcpSyn, 1000, 0, ""},
      {false, kTcpSyn | kTcpAck, 5000, 1001, ""},
      {true, kTcpAck, 1001, 5001, ""},
      {true, kTcpPsh | kTcpAck, 1001, 5001, q},
      {false, kTcpPsh | kTcpAck, 5001, 1001 + qn, r},
      {true, kTcpAck, 1001 + qn, 5001 + rn, ""},
      {true, kTcpFin | kTcpAck, 1001 + qn, 5001 + rn, ""},
      {false, kTcpFin | kTcpAck, 5001 + rn, 1002 + qn, ""},
      {true, kTcpAck, 1002 + qn, 5002 + rn, ""},
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (const Step& s : steps) {
    FrameBuilder b;
    // The link header goes first, then the tags in list order, so the first id in tags becomes the
    // outermost tag.
    if (linkType == kLinkTypeLinuxSll) b.Cooked();
    for (std::uint16_t id : c.tags) b.Vlan(id);
    const std::string& src = s.fromClient ? client : server;
    const std::string& dst = s.fromClient ? server : client;
    if (c.v6) {
      b.Ipv6(src, dst);
    } else {
      b.Ipv4(src, dst);
    }
    // The server's frames swap the ports so that both directions belong to one connection.
    if (s.fromClient) {
      b.Tcp(c.port, c.serverPort);
    } else {
      b.Tcp(c.serverPort, c.port);
    }
    b.Seq(s.seq).Ack(s.ack).Flags(s.flags).Payload(s.payload);
    out.push_back(b.Build());
  }
  return out;
}

// Writes every frame of every exchange into one capture, one exchange after another. The
// timestamps come from a single counter, so time only increases across the file. Write errors are
// recorded as non-fatal test failures.
std::string WriteConvs(const std::vector<Conv>& convs, int linkType = capture::kLinkTypeEthernet) {
  const std::string path = testing::TempPath("convs.pcap");
  capture::PcapWriter w(path, linkType);
  // Status, Write and Close return an error that tests false when there is none.
  EXPECT_FALSE(w.Status()) << w.Status().Message();
  int i = 0;
  for (const Conv& c : convs) {
    for (const auto& f : Frames(c, linkType)) EXPECT_FALSE(w.Write(f, testing::SegTime(i++)));
  }
  EXPECT_FALSE(w.Close());
  return path;
}

// Every exchange the sniffer tests below look for. The client port names the exchange.
const std::vector<Conv>& AllConvs() {
  static const std::vector<Conv> convs = {
      {40000, {}},                        // untagged; port & 3 == 0
      {40001, {}},                        // untagged; odd
      {40004, {100}},                     // one tag, id 100
      {40009, {200}},                     // one tag, id 200; odd
      {40012, {100, 300}},                // two tags, outer 100
      {40016, {200, 300}},                // two tags, outer 200
      {40002, {}, true},                  // IPv6
      {40192, {}},                        // low byte 0 (0x9d00)
      {40020, {}, false, "10.0.0.7"},     // another server
      {40024, {}, false, nullptr, 9300},  // another port of the server
  };
  return convs;
}

// The client ports whose exchanges reached a handler, each checked to have delivered exactly its
// request and its response to one handler.
std::set<int> SeenPorts(const CallLog& log) {
  // Data texts grouped by handler id, in arrival order.
  std::map<char, std::vector<std::string>> data;
  for (const testing::Call& c : log.All()) {
    // Only request and response data count; nil requests and responses are skipped.
    if (c.text != "req nil" && c.text != "rsp nil" &&
        (c.text.starts_with("req ") || c.text.starts_with("rsp "))) {
      data[c.id].push_back(c.text);
    }
  }
  std::set<int> ports;
  for (const auto& [id, texts] : data) {
    // Each handler must see exactly one request followed by the matching response.
    EXPECT_EQ(texts.size(), 2u) << id;
    if (texts.empty()) continue;
    // Dropping the five characters "req q" leaves the port, so "req q40000" gives 40000.
    const std::string port = texts[0].substr(5);
    EXPECT_EQ(texts, (std::vector<std::string>{"req q" + port, "rsp r" + port})) << id;
    ports.insert(std::stoi(port));
  }
  return ports;
}

// Returns the single log line containing text, and fails the test unless exactly one matches. It
// returns an empty string when none does.
std::string OneLine(const LogCapture& logs, std::string_view text) {
  auto lines = logs.Matching(text);
  EXPECT_EQ(lines.size(), 1u) << text;
  return lines.empty() ? std::string() : lines[0];
}

// ---- Dump-file sniffers.

TEST(DumpSniffer, SelectsTheBoundExchangesOfEachVlanAndSubsamplingSetting) {
  // bindings is the text handed to NewTcpDumpSniffer. subsampling is the number of low client-port
  // bits that must be zero for an exchange to pass, as the port sets below show; 9200 is not a
  // multiple of 256, so these bits apply to the client side.
  struct Case {
    const char* name;
    const char* bindings;
    bool ipv6;
    int vlanLevels;
    int vlanId;
    int subsampling;
    std::set<int> want;
  };
  // Binds the same server in both families; exchange 40002 is seen only when supportIPv6 is set.
  const char* both = "10.0.0.5:9200,[2001:db8::5]:9200";
  const std::vector<Case> cases = {
      {"untagged only", "10.0.0.5:9200", false, 0, 0, 0, {40000, 40001, 40192}},
      {"IPv6 binding", both, true, 0, 0, 0, {40000, 40001, 40002, 40192}},
      {"IPv6 binding with IPv6 off", both, false, 0, 0, 0, {40000, 40001, 40192}},
      {"one level, any id", "10.0.0.5:9200", false, 1, 0, 0, {40000, 40001, 40004, 40009, 40192}},
      {"one level, id 100", "10.0.0.5:9200", false, 1, 100, 0, {40000, 40001, 40004, 40192}},
      {"two levels, any id",
       "10.0.0.5:9200",
       false,
       2,
       0,
       0,
       {40000, 40001, 40004, 40009, 40012, 40016, 40192}},
      // The second level's bare vlan keyword tests the inner tag only: libpcap has already moved one
      // tag in for the first level's clause, whose id it does not repeat.
      {"two levels, id 100", "10.0.0.5:9200", false, 2, 100, 0, {40000, 40001, 40004, 40012, 40016, 40192}},
      {"one port in 4", "10.0.0.5:9200", false, 0, 0, 2, {40000, 40192}},
      {"one port in 4 inside tags", "10.0.0.5:9200", false, 2, 0, 2, {40000, 40004, 40012, 40016, 40192}},
      {"one port in 256", "10.0.0.5:9200", false, 0, 0, 8, {40192}},
      {"IPv6 is not subsampled", both, true, 0, 0, 2, {40000, 40002, 40192}},
  };
  // One capture serves every case; only the settings change.
  const std::string path = WriteConvs(AllConvs());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log per case, so SeenPorts sees only this run.
    auto log = std::make_shared<CallLog>();
    SnifferSettings s;
    s.supportIPv6 = c.ipv6;
    s.vlanLevels = c.vlanLevels;
    s.vlanId = c.vlanId;
    s.subsamplingBits = c.subsampling;
    s.handlerFactory = testing::RecordingFactory(log, testing::AlwaysDone);
    auto r = NewTcpDumpSniffer(path, c.bindings, s);
    ASSERT_FALSE(r.err) << r.err.Message();
    // Dump sniffers report the test device name whatever the file.
    EXPECT_EQ(r.value->Device(), kTestDevice);
    EXPECT_EQ(r.value->SupportIPv6(), c.ipv6);
    r.value->Run(100);
    EXPECT_EQ(SeenPorts(*log), c.want);
  }
}

// The capture holds an untagged exchange and a tagged one under the Linux cooked link type, DLT
// 113. One VLAN level is requested, but the sniffer logs why it cannot support it and applies a
// filter without vlan. As a result, only the untagged exchange is delivered.
TEST(DumpSniffer, CookedCaptureGetsNoVlanClauses) {
  LogCapture logs;
  auto calls = std::make_shared<CallLog>();
  SnifferSettings s;
  s.vlanLevels = 1;
  s.handlerFactory = testing::RecordingFactory(calls, testing::AlwaysDone);
  auto r = NewTcpDumpSniffer(WriteConvs({{40000, {}}, {40004, {100}}}, capture::kLinkTypeLinuxSll),
                             "10.0.0.5:9200", s);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_NE(OneLine(logs, "Cannot support VLAN")
                .find("Cannot support VLAN in QVtestDEV due to DLT: 113 != DLT_EN10MB"),
            std::string::npos);
  EXPECT_EQ(OneLine(logs, "Applying filter").find("vlan"), std::string::npos);
  r.value->Run(100);
  EXPECT_EQ(SeenPorts(*calls), std::set<int>{40000});
}

// A 0 host in the binding expands to the test device's loopback addresses, one per family because
// supportIPv6 is set. The log line reads "[INFO] pid[...] [QVtestDEV] Applying filter [N]:
// filter", where N must be a positive decimal number. With both families bound, the filter uses
// the bare tcp keyword and groups the hosts under each port.
TEST(DumpSniffer, WildcardBindingWatchesTheTestDeviceAddresses) {
  LogCapture logs;
  SnifferSettings s;
  s.supportIPv6 = true;
  auto r = NewTcpDumpSniffer(WriteConvs({{40000, {}}}), "0:9200", s);
  ASSERT_FALSE(r.err) << r.err.Message();
  std::vector<std::string> binds;
  for (const TcpAddr& a : r.value->Bindings()) binds.push_back(a.String());
  EXPECT_EQ(binds, (std::vector<std::string>{"127.0.0.1:9200", "[::1]:9200"}));
  std::string line = OneLine(logs, "Applying filter");
  // A trailing newline would otherwise end up in the compared filter text.
  if (line.ends_with('\n')) line.pop_back();
  const std::string head = "[INFO] pid[";
  const std::string prefix = "] [QVtestDEV] Applying filter [";
  ASSERT_NE(line.find(head), std::string::npos) << line;
  const auto at = line.find(prefix);
  ASSERT_NE(at, std::string::npos) << line;
  const auto close = line.find("]: ", at + prefix.size());
  ASSERT_NE(close, std::string::npos) << line;
  // The text between the prefix and the next "]: ".
  const std::string count = line.substr(at + prefix.size(), close - at - prefix.size());
  ASSERT_TRUE(!count.empty() && count.find_first_not_of("0123456789") == std::string::npos) << line;
  EXPECT_GT(std::stoi(count), 0);
  EXPECT_EQ(line.substr(close + 3),
            "tcp and ((dst port 9200 and (dst host 127.0.0.1 or dst host ::1)) or "
            "(src port 9200 and (src host 127.0.0.1 or src host ::1)))");
}

// Every failure leaves no sniffer, and none counts as an IPv6 issue, not even the IPv6 binding
// with IPv6 support off. Both binding failures come from composeBPF and name the test device.
TEST(DumpSniffer, Failures) {
  const std::string garbage = testing::TempPath("garbage.pcap");
  // Plain text that is no capture. Its error ends in libpcap's own reason, whose wording the test
  // leaves open.
  std::ofstream(garbage) << "this is no capture file at all";
  const std::string good = WriteConvs({{40000, {}}});
  struct Case {
    const char* name;
    std::string file;
    const char* bindings;
    bool ipv6;
    std::string want;  // the whole text, or its beginning when it ends with "..."
  };
  const std::vector<Case> cases = {
      {"missing file", "/nonexistent/qv.pcap", "10.0.0.5:9200", false,
       "OpenOffline(/nonexistent/qv.pcap,nil) failed: /nonexistent/qv.pcap: No such file or directory"},
      {"not a capture", garbage, "10.0.0.5:9200", false, "OpenOffline(" + garbage + ",nil) failed: ..."},
      {"specific IPv6 binding with IPv6 off", good, "[2001:db8::5]:9200", false,
       "composeBPF error: QVtestDEV()"},
      {"unresolvable binding", good, "garbage", true, "composeBPF error: QVtestDEV()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnifferSettings s;
    s.supportIPv6 = c.ipv6;
    auto r = NewTcpDumpSniffer(c.file, c.bindings, s);
    EXPECT_EQ(r.value, nullptr);
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(r.err.Message().starts_with(c.want.substr(0, c.want.size() - 3))) << r.err.Message();
      EXPECT_GT(r.err.Message().size(), c.want.size()) << "libpcap's reason is missing";
    } else {
      EXPECT_EQ(r.err.Message(), c.want);
    }
    EXPECT_FALSE(r.err.Is(IPv6issue()));
  }
}

// ---- Filter installation, over a capture-file source whose filter answers the test scripts.

struct FilterAttempts {
  std::vector<std::string> filters;  // every Setfilter call
  // Only the filters the real handle accepted, in order.
  std::vector<std::string> installed;
  // Set when the sniffer closes the source. The failure tests expect it; the fallback test expects
  // it unset.
  bool closed = false;
};

// Answers Setfilter from a script (an error text, or empty to let the real handle install it).
class ScriptedFilterSource final : public capture::TcpPacketGenerator {
 public:
  using Script = std::function<std::string(const std::string& filter)>;
  // Opens the capture file as the real source. Every call except Setfilter and Close passes
  // straight through.
  ScriptedFilterSource(const std::string& file, Script script, std::shared_ptr<FilterAttempts> attempts)
      : inner_(testing::OpenCapture(file)), script_(std::move(script)), attempts_(std::move(attempts)) {}

  Error BreakLoop() override { return inner_->BreakLoop(); }
  // Records the close before forwarding it.
  void Close() override {
    attempts_->closed = true;
    inner_->Close();
  }
  int Datalink() override { return inner_->Datalink(); }
  Result<capture::TcpPacket> GetPacket() override { return inner_->GetPacket(); }
  Result<capture::Stat> GetStats() override { return inner_->GetStats(); }
  void LoopWithCallback(int count, capture::PacketConsumer consumer) override {
    inner_->LoopWithCallback(count, std::move(consumer));
  }
  void LoopWithCallbackAllocless(int count, capture::PacketConsumer consumer) override {
    inner_->LoopWithCallbackAllocless(count, std::move(consumer));
  }
  // Every attempt is recorded first. A non-empty script answer fails the call without reaching the
  // real handle, so installed lists only filters the handle itself accepted.
  Result<std::uint32_t> Setfilter(const std::string& filter) override {
    attempts_->filters.push_back(filter);
    if (std::string err = script_(filter); !err.empty()) return {0, Error::New(err)};
    auto r = inner_->Setfilter(filter);
    if (!r.err) attempts_->installed.push_back(filter);
    return r;
  }

 private:
  std::unique_ptr<capture::TcpPacketGenerator> inner_;
  Script script_;
  std::shared_ptr<FilterAttempts> attempts_;
};

// A device named eth7 bound to the given addresses; the error texts below carry that name.
Netdevice Device(const std::vector<TcpAddr>& binds) {
  Netdevice d;
  d.Name = "eth7";
  d.Binds = binds;
  return d;
}

const TcpAddr kV4 = *TcpAddr::FromText("10.0.0.5", 9200);
const TcpAddr kV6 = *TcpAddr::FromText("2001:db8::5", 9200);

// A libpcap that knows no protocol names after "ip proto".
std::string OldLibpcap(const std::string& filter) {
  // Matches the escaped form \tcp that the composed IPv4 filters put after ip proto. Any other
  // filter gets an empty answer and is installed for real.
  return filter.find("ip proto \\tcp") != std::string::npos ? "unknown ip proto 'tcp'" : "";
}

// For each setting, the source rejects "ip proto \tcp". The sniffer must retry once with every
// occurrence replaced by tcp, install only the retry, keep the source open and log the retry. The
// exchanges must still be filtered as usual.
TEST(SnifferSetUp, UnknownProtocolNameFallsBackToTheTcpKeyword) {
  struct Case {
    const char* name;
    int vlanLevels;
    int subsampling;
    std::set<int> want;
  };
  const std::vector<Case> cases = {
      {"plain", 0, 0, {40000, 40001, 40192}},
      {"subsampled", 0, 2, {40000, 40192}},
      // The base filter is repeated once per VLAN level; every copy needs the keyword.
      {"VLAN levels", 2, 0, {40000, 40001, 40004, 40009, 40012, 40016, 40192}},
  };
  const std::string path = WriteConvs(AllConvs());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto attempts = std::make_shared<FilterAttempts>();
    auto calls = std::make_shared<CallLog>();
    SnifferSettings s;
    s.vlanLevels = c.vlanLevels;
    s.subsamplingBits = c.subsampling;
    s.handlerFactory = testing::RecordingFactory(calls, testing::AlwaysDone);
    auto r = newSnifferOnSource(std::make_unique<ScriptedFilterSource>(path, OldLibpcap, attempts),
                                Device({kV4}), s);
    ASSERT_FALSE(r.err) << r.err.Message();

    // The expected first attempt, composed as for an Ethernet capture on eth7.
    auto composed = composeBPF(c.vlanLevels, 0, c.subsampling, Device({kV4}), capture::kLinkTypeEthernet);
    std::string fallback = composed.value.text;
    // Thirteen is the length of "ip proto \tcp". Searching again from the start is harmless,
    // because "tcp" cannot recreate the pattern.
    for (auto at = fallback.find("ip proto \\tcp"); at != std::string::npos;
         at = fallback.find("ip proto \\tcp")) {
      fallback.replace(at, 13, "tcp");
    }
    EXPECT_EQ(attempts->filters, (std::vector<std::string>{composed.value.text, fallback}));
    EXPECT_EQ(attempts->installed, std::vector<std::string>{fallback});
    EXPECT_FALSE(attempts->closed);
    EXPECT_NE(OneLine(logs, "Applying filter").find("[eth7] Applying filter ["), std::string::npos);
    EXPECT_TRUE(OneLine(logs, "Applying filter").find("]: " + fallback) != std::string::npos);

    r.value->Run(100);
    EXPECT_EQ(SeenPorts(*calls), c.want);
  }
}

// The script fails every Setfilter with the case's libpcap error. In these cases, a syntax error
// gets one attempt, and so does a filter already in the bare tcp form such as the mixed-family
// one. An IPv4 filter rejected as an unknown protocol gets a second, tcp-keyword attempt. The
// error names the last filter tried and eth7, counts as an IPv6 issue exactly when an IPv6 address
// is bound, and the source ends closed.
TEST(SnifferSetUp, FilterFailures) {
  struct Case {
    const char* name;
    std::vector<TcpAddr> binds;
    std::string libpcapError;
    int attempts;
    bool ipv6Kind;
  };
  // The filter composed for an IPv4-only binding, with the escaped protocol name.
  const std::string v4 =
      "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9200) or (src host 10.0.0.5 and src port 9200))";
  // With an IPv6 address bound as well, the filter uses the bare tcp keyword and lists both hosts
  // under each port.
  const std::string mixed =
      "tcp and ((dst port 9200 and (dst host 10.0.0.5 or dst host 2001:db8::5)) or "
      "(src port 9200 and (src host 10.0.0.5 or src host 2001:db8::5)))";
  const std::vector<Case> cases = {
      {"IPv4 rejected", {kV4}, "syntax error", 1, false},
      {"with IPv6 rejected", {kV4, kV6}, "syntax error", 1, true},
      {"unknown ip proto without the protocol name", {kV4, kV6}, "unknown ip proto 'tcp'", 1, true},
      {"fallback rejected too", {kV4}, "unknown ip proto 'tcp'", 2, false},
  };
  const std::string path = WriteConvs({{40000, {}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto attempts = std::make_shared<FilterAttempts>();
    const std::string reason = c.libpcapError;
    SnifferSettings s;
    auto r = newSnifferOnSource(std::make_unique<ScriptedFilterSource>(
                                    path, [&](const std::string&) { return reason; }, attempts),
                                Device(c.binds), s);
    EXPECT_EQ(r.value, nullptr);
    // Asserted so that back and front below never touch an empty list.
    ASSERT_EQ(static_cast<int>(attempts->filters.size()), c.attempts);
    EXPECT_EQ(r.err.Message(),
              "Error: setting filter [" + attempts->filters.back() + "] on eth7 failed: " + reason);
    EXPECT_EQ(attempts->filters.front(), c.ipv6Kind ? mixed : v4);
    EXPECT_EQ(r.err.Is(IPv6issue()), c.ipv6Kind);
    EXPECT_TRUE(attempts->closed);
  }

  // A device the filter cannot be composed for: the error as it stands, nothing installed.
  auto attempts = std::make_shared<FilterAttempts>();
  // With no binds, composeBPF fails before any Setfilter. Its error comes back unchanged, naming
  // eth7, and the source is still closed.
  auto r =
      newSnifferOnSource(std::make_unique<ScriptedFilterSource>(path, OldLibpcap, attempts), Device({}), {});
  EXPECT_EQ(r.err.Message(), "composeBPF error: eth7()");
  EXPECT_TRUE(attempts->filters.empty());
  EXPECT_TRUE(attempts->closed);
}

// ---- Live opens that fail (no privileges needed).

TEST(CustomPcapOpenLive, FailingStepIsLoggedAndEndsTheOpenInsideTheNamespace) {
  // Each case fails at a different step: a negative buffer size when the buffer size is set, an
  // unknown device at activation. Either way the namespace is entered once and left once. Exactly
  // one warning names the failing step and carries the returned message.
  struct Case {
    const char* name;
    std::string device;
    int bufferSize;
    std::string step;
    std::string error;  // exact, or the beginning when it ends with "..."
  };
  const std::vector<Case> cases = {
      {"negative buffer size", "lo", -1, "SetBufferSize", "negative buffer size"},
      {"no such device", "qvnosuchdev0", 1 << 20, "Activate", "(errnum=..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    int entered = 0, left = 0;
    // The check inside fails if leaving happened before entering.
    NetNamespaceEntry enter = [&] {
      ++entered;
      EXPECT_EQ(left, 0);
      // The returned function undoes the entry; the test counts its calls.
      return std::function<void()>([&] { ++left; });
    };
    auto r = CustomPcapOpenLive(c.device, c.bufferSize, 65535, false, 0, enter);
    EXPECT_EQ(r.value, nullptr);
    const std::string msg = r.err.Message();
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(msg.starts_with(c.error.substr(0, c.error.size() - 3))) << msg;
    } else {
      EXPECT_EQ(msg, c.error);
    }
    EXPECT_EQ(entered, 1);
    EXPECT_EQ(left, 1);
    auto warns = logs.Matching("[WARN]");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_NE(warns[0].find("] " + c.step + " failed: " + msg), std::string::npos) << warns[0];
  }
}

// A live-open failure is wrapped with the device name. The namespace from the settings is still
// entered and left exactly once, and the failure is not an IPv6 issue.
TEST(NewTcpConnectionSniffer, OpenFailureNamesTheDevice) {
  int entered = 0, left = 0;
  SnifferSettings s;
  s.enterNamespace = [&] {
    ++entered;
    return std::function<void()>([&] { ++left; });
  };
  Netdevice d = Device({kV4});
  d.Name = "qvnosuchdev0";
  auto r = NewTcpConnectionSniffer(d, 1 << 20, 65535, 0, s);
  EXPECT_EQ(r.value, nullptr);
  EXPECT_TRUE(r.err.Message().starts_with("Openlive(qvnosuchdev0) failed: (errnum=")) << r.err.Message();
  EXPECT_FALSE(r.err.Is(IPv6issue()));
  EXPECT_EQ(entered, 1);
  EXPECT_EQ(left, 1);
}

}  // namespace
}  // namespace qv::tcp
