// The composed capture filter: its text for every form (shared port, per binding, subsampling, IPv6,
// VLAN levels), checked against libpcap's own compiler for the link type it is meant for.

#include "tcp/capture_filter.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <string>
#include <vector>

#include "capture/tcp_packet.h"
#include "tcp/netdevice.h"
#include "tcp_test_support.h"

namespace qv::tcp {
namespace {

using testing::LogCapture;

// Builds a device from "address:port" texts split at the last colon, so "::1:9200" gives address
// "::1" and port 9200. A text that fails to parse fails the test and leaves that binding out; a
// non-numeric port makes std::stoi throw.
Netdevice device(const std::vector<std::string>& binds, const std::string& name = "any") {
  Netdevice d;
  d.Name = name;
  for (const std::string& b : binds) {
    const auto colon = b.rfind(':');
    auto a =
        TcpAddr::FromText(b.substr(0, colon), static_cast<std::uint16_t>(std::stoi(b.substr(colon + 1))));
    EXPECT_TRUE(a.has_value()) << b;
    if (a) d.Binds.push_back(*a);
  }
  return d;
}

// The error libpcap's compiler gives for `filter` on a link of `linkType`; empty when it compiles.
std::string compileError(const std::string& filter, int linkType) {
  // A dead handle with a 65535 snapshot length lets the filter be compiled for `linkType` without
  // opening any interface. The link type decides which keywords are accepted, such as vlan.
  pcap_t* p = pcap_open_dead(linkType, 65535);
  if (p == nullptr) return "pcap_open_dead failed";
  bpf_program prog{};
  std::string err;
  // The filter is compiled with optimisation on (1) and an unknown netmask.
  if (pcap_compile(p, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    err = pcap_geterr(p);
  } else {
    // A filter that compiles must yield at least one instruction.
    EXPECT_GT(prog.bf_len, 0u);
    pcap_freecode(&prog);
  }
  pcap_close(p);
  // The filter text is appended to the error so that a failure message shows which text was
  // rejected.
  return err.empty() ? err : err + " (" + filter + ")";
}

constexpr int kEth = capture::kLinkTypeEthernet;
constexpr int kSll = capture::kLinkTypeLinuxSll;

// The two texts are malformed on purpose: the first has an unclosed parenthesis, the second a
// doubled `&`. A non-empty result for both shows that compileError actually reports failures.
TEST(ComposeBPF, CompileCheckRejectsBadTexts) {
  EXPECT_NE(compileError("ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9200)", kEth), "");
  EXPECT_NE(compileError("tcp and (dst host ::1 and tcp[1]&&3=0)", kEth), "");
}

// From the expected texts: with n subsampling bits, the mask is 2^n−1 on tcp[1] for the dst clause
// and on tcp[3] for the src clause, so 2 bits give `&3` and 3 bits give `&7`. Eight or more bits
// compare the whole byte, and zero or negative adds no clause. Since bytes 1 and 3 are the low
// bytes of the TCP source and destination ports, both directions keep or drop the same client
// port.
TEST(ComposeBPF, FilterTextsCompile) {
  struct Case {
    const char* name;
    std::vector<std::string> binds;
    int subsampling;
    int vlanLevels;
    int vlanId;
    int linkType;
    std::string want;
    bool ipv6;
  };
  const std::string f1 =
      "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9200) or (src host 10.0.0.5 and src port 9200))";
  const std::string f6 =
      "tcp and ((dst host 10.0.0.5 and dst port 9200 and tcp[1]&1=0) or "
      "(src host 10.0.0.5 and src port 9200 and tcp[3]&1=0) or "
      "(dst host ::1 and dst port 9200) or (src host ::1 and src port 9200))";
  // clang-format off
  const std::vector<Case> cases = {
      {"shared port", {"10.0.0.5:9200", "10.0.0.6:9200"}, 0, 0, 0, kSll,
       "ip proto \\tcp and ((dst port 9200 and (dst host 10.0.0.5 or dst host 10.0.0.6)) or "
       "(src port 9200 and (src host 10.0.0.5 or src host 10.0.0.6)))",
       false},
      {"one binding", {"10.0.0.5:9200"}, 0, 0, 0, kSll, f1, false},
      {"one binding subsampled by 4", {"10.0.0.5:9200"}, 2, 0, 0, kSll,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9200 and tcp[1]&3=0) or "
       "(src host 10.0.0.5 and src port 9200 and tcp[3]&3=0))",
       false},
      {"one bit", {"10.0.0.5:9200"}, 1, 0, 0, kSll,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9200 and tcp[1]&1=0) or "
       "(src host 10.0.0.5 and src port 9200 and tcp[3]&1=0))",
       false},
      {"seven bits", {"10.0.0.5:9200"}, 7, 0, 0, kSll,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9200 and tcp[1]&127=0) or "
       "(src host 10.0.0.5 and src port 9200 and tcp[3]&127=0))",
       false},
      {"eight bits compare the whole byte", {"10.0.0.5:9200"}, 8, 0, 0, kSll,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9200 and tcp[1]=0) or "
       "(src host 10.0.0.5 and src port 9200 and tcp[3]=0))",
       false},
      {"more than eight bits are eight", {"10.0.0.5:9200"}, 12, 0, 0, kSll,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9200 and tcp[1]=0) or "
       "(src host 10.0.0.5 and src port 9200 and tcp[3]=0))",
       false},
      {"negative bits are none", {"10.0.0.5:9200"}, -3, 0, 0, kSll, f1, false},
      {"two ports", {"10.0.0.5:9200", "10.0.0.5:8034"}, 0, 0, 0, kSll,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9200) or "
       "(src host 10.0.0.5 and src port 9200) or "
       "(dst host 10.0.0.5 and dst port 8034) or (src host 10.0.0.5 and src port 8034))",
       false},
      {"shared port subsampled is per binding",
       {"10.0.0.5:9200", "10.0.0.6:9200"}, 3, 0, 0, kSll,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9200 and tcp[1]&7=0) or "
       "(src host 10.0.0.5 and src port 9200 and tcp[3]&7=0) or "
       "(dst host 10.0.0.6 and dst port 9200 and tcp[1]&7=0) or "
       "(src host 10.0.0.6 and src port 9200 and tcp[3]&7=0))",
       false},
      {"IPv6 is never subsampled", {"::1:9200"}, 2, 0, 0, kSll,
       "tcp and ((dst host ::1 and dst port 9200) or (src host ::1 and src port 9200))", true},
      {"IPv6 without subsampling", {"2001:DB8:0:0:1:0:0:5:9200"}, 0, 0, 0, kEth,
       "tcp and ((dst host 2001:db8::1:0:0:5 and dst port 9200) or "
       "(src host 2001:db8::1:0:0:5 and src port 9200))",
       true},
      {"mixed families subsampled", {"10.0.0.5:9200", "2001:db8::5:9200"}, 2, 0, 0, kSll,
       "tcp and ((dst host 10.0.0.5 and dst port 9200 and tcp[1]&3=0) or "
       "(src host 10.0.0.5 and src port 9200 and tcp[3]&3=0) or "
       "(dst host 2001:db8::5 and dst port 9200) or (src host 2001:db8::5 and src port 9200))",
       true},
      {"mixed families sharing a port", {"127.0.0.1:9200", "::1:9200"}, 0, 0, 0, kSll,
       "tcp and ((dst port 9200 and (dst host 127.0.0.1 or dst host ::1)) or "
       "(src port 9200 and (src host 127.0.0.1 or src host ::1)))",
       true},
      {"IPv4 in IPv6 form is IPv4", {"::ffff:10.0.0.5:9200"}, 0, 0, 0, kSll, f1, false},
      {"two VLAN levels with an id", {"10.0.0.5:9200"}, 0, 2, 100, kEth,
       "(" + f1 + ") or ((vlan 100) and (" + f1 + ")) or (vlan and (" + f1 + "))", false},
      {"one VLAN level, any id", {"10.0.0.5:9200"}, 0, 1, 0, kEth,
       "(" + f1 + ") or (vlan and (" + f1 + "))", false},
      {"three VLAN levels without id", {"10.0.0.5:9200"}, 0, 3, 0, kEth,
       "(" + f1 + ") or (vlan and (" + f1 + ")) or (vlan and (" + f1 + ")) or (vlan and (" + f1 + "))",
       false},
      {"VLAN with IPv6 and subsampling", {"10.0.0.5:9200", "::1:9200"}, 1, 1, 7, kEth,
       "(" + f6 + ") or ((vlan 7) and (" + f6 + "))", true},
      {"no VLAN clauses on a cooked link", {"10.0.0.5:9200"}, 0, 2, 100, kSll, f1, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments are VLAN levels, VLAN id, subsampling bits, device and link type, in that
    // order.
    auto r = composeBPF(c.vlanLevels, c.vlanId, c.subsampling, device(c.binds), c.linkType);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.value.text, c.want);
    EXPECT_EQ(r.value.hasIPv6, c.ipv6);
    // Each text must compile for the link type it was composed for.
    EXPECT_EQ(compileError(r.value.text, c.linkType), "");
    // The keyword fallback for older libpcaps must compile as well.
    std::string old = r.value.text;
    // Every "ip proto \\tcp" (13 characters) is replaced with "tcp". Each search restarts from the
    // beginning, and the loop ends because the replacement cannot match again.
    for (auto at = old.find("ip proto \\tcp"); at != std::string::npos; at = old.find("ip proto \\tcp")) {
      old.replace(at, 13, "tcp");
    }
    EXPECT_EQ(compileError(old, c.linkType), "");
  }
}

TEST(ComposeBPF, VlanOnOtherLinksIsLoggedAndLeftOut) {
  LogCapture logs;
  // On the Linux cooked link, VLAN levels are dropped, and the drop is logged at INFO with the
  // device name and link type 113.
  auto r = composeBPF(1, 0, 0, device({"10.0.0.5:9200"}, "QVtestDEV"), kSll);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.text.find("vlan"), std::string::npos);
  auto lines = logs.Matching("Cannot support VLAN");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[INFO] pid["), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Cannot support VLAN in QVtestDEV due to DLT: 113 != DLT_EN10MB"),
            std::string::npos)
      << lines[0];

  // Neither a cooked link with zero levels nor an Ethernet link with VLAN levels adds another log
  // line, so the count stays one.
  composeBPF(0, 5, 0, device({"10.0.0.5:9200"}), kSll);  // no VLAN levels: nothing to report
  composeBPF(1, 5, 0, device({"10.0.0.5:9200"}), kEth);
  EXPECT_EQ(logs.Matching("Cannot support VLAN").size(), 1u);
}

// Composing fails for a device with no bindings, for a loopback device without bindings, and for a
// device carrying an error. The message has the form "composeBPF error: name(flags bindings)" and
// the text is empty.
TEST(ComposeBPF, NoBindingsOrDeviceErrorFail) {
  struct Case {
    Netdevice dev;
    std::string want;
  };
  Netdevice failed = device({"10.0.0.5:9200"});
  // This device still has a binding, yet composing fails because of the device error, and the
  // binding appears in the message after "Error".
  failed.Err = Error::New("iface any error retrieving addresses: ");
  Netdevice loopback = device({}, "lo");
  loopback.IsLoopback = true;
  const std::vector<Case> cases = {
      {device({}, "QVtestDEV"), "composeBPF error: QVtestDEV()"},
      {loopback, "composeBPF error: lo(IsLoopback )"},
      {failed, "composeBPF error: any(Error 10.0.0.5:9200)"},
  };
  for (const Case& c : cases) {
    auto r = composeBPF(0, 0, 0, c.dev, kEth);
    EXPECT_EQ(r.err.Message(), c.want);
    EXPECT_EQ(r.value.text, "");
  }
}

// The wrapper keeps the message text and marks the error so that Is(IPv6issue()) recognises it.
// Neither plain errors nor EndOfInput match, and wrapping a nil error gives nil.
TEST(ErrorIPv6issue, KeepsTheTextAndIsRecognised) {
  const Error plain = Error::New("Error: setting filter [x] on any failed: bad");
  const Error wrapped = ErrorIPv6issue(plain);
  EXPECT_EQ(wrapped.Message(), plain.Message());
  EXPECT_TRUE(wrapped.Is(IPv6issue()));
  EXPECT_FALSE(plain.Is(IPv6issue()));
  EXPECT_FALSE(EndOfInput().Is(IPv6issue()));
  EXPECT_TRUE(ErrorIPv6issue(Error()).IsNil());
}

}  // namespace
}  // namespace qv::tcp
