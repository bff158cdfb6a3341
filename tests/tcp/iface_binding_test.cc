// Expanding interface patterns into bind strings, over an injected interface list.

#include "tcp/iface_binding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bind_test_support.h"

namespace qv::tcp {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Logged;

// The fake interface list gives each interface a name, a number, flags and address/prefix texts.
// It mixes loopback, link-local, multicast, broadcast, wildcard, a duplicate and one unparsable
// entry among the global unicast addresses.
DeviceDiscovery::Sources Interfaces() {
  DeviceDiscovery::Sources s;
  s.interfaces = []() -> Result<std::vector<OsInterface>> {
    return {
        {{"lo", 1, kFlagLoopback, {"127.0.0.1/8", "::1/128"}},
         {"eth0", 2, kFlagUp, {"10.0.0.5/24", "fe80::1/64", "2001:db8::5/64"}},
         {"eth1", 3, kFlagUp, {"10.0.0.6/24", "169.254.1.1/16", "10.0.0.5/24", "224.0.0.1/4", "ff02::1/128"}},
         {"docker0", 4, kFlagUp, {"172.17.0.1/16", "255.255.255.255/32", "0.0.0.0/0", "::/0"}},
         {"weird", 5, 0, {"garbage"}}},
        {}};
  };
  // Entering the namespace does nothing, and so does the returned restore action, so discovery
  // reads the list in place.
  s.enterNamespace = [] { return std::function<void()>([] {}); };
  return s;
}

TEST(SniffableDeviceIPs, GlobalUnicastOfMatchingInterfaces) {
  DeviceDiscovery dd(Interfaces());
  auto texts = [&](const char* pattern, bool v6) {
    std::vector<std::string> out;
    for (const IP& ip : dd.SniffableDeviceIPs(pattern, v6)) out.push_back(ip.String());
    return out;
  };
  EXPECT_THAT(texts("eth.*", false), ElementsAre("10.0.0.5", "10.0.0.6"));
  EXPECT_THAT(texts("eth.*", true), ElementsAre("10.0.0.5", "2001:db8::5", "10.0.0.6"));
  EXPECT_THAT(texts("th1", false), ElementsAre("10.0.0.6", "10.0.0.5"));  // a search, not anchored
  EXPECT_THAT(texts("^eth1$", true), ElementsAre("10.0.0.6", "10.0.0.5"));
  EXPECT_THAT(texts("lo|docker|weird", true), ElementsAre("172.17.0.1"));
  // An invalid regular expression matches no interface instead of failing the call.
  EXPECT_THAT(texts("[", true), ElementsAre());
  EXPECT_THAT(texts("nope", true), ElementsAre());
}

TEST(ParseIfaceBinding, Table) {
  struct Case {
    const char* text;
    bool ipv6;
    std::vector<std::string> want;
    bool invalid;
  };
  // Each comma-separated entry is trimmed and split at its last colon into pattern and port, and
  // ports 1 to 65534 are accepted. A bad entry marks the whole input invalid, yet the good ones
  // still yield bind strings. Those are deduplicated across entries, with IPv6 addresses in
  // brackets.
  const Case cases[] = {
      {"eth.*:9200", false, {"10.0.0.5:9200", "10.0.0.6:9200"}, false},
      {"eth0:9200", true, {"10.0.0.5:9200", "[2001:db8::5]:9200"}, false},
      {"lo:9200", true, {}, false},
      {" eth0 : 9200 , docker0:80", false, {"10.0.0.5:9200", "172.17.0.1:80"}, false},
      {"eth0:9200,eth.*:9200", false, {"10.0.0.5:9200", "10.0.0.6:9200"}, false},
      {"eth0:1,eth0:65534", false, {"10.0.0.5:1", "10.0.0.5:65534"}, false},
      {"a:b:9200", false, {}, false},  // the pattern "a:b" matches nothing
      {"[:9200", false, {}, false},    // an invalid pattern matches nothing
      {"eth0:0", false, {}, true},
      {"eth0:", false, {}, true},
      {":9200", false, {}, true},
      {" :9200", false, {}, true},
      {"eth0:65535", false, {}, true},
      {"eth0:65536", false, {}, true},
      {"eth0:x", false, {}, true},
      {"eth0", false, {}, true},
      {"", false, {}, true},
      {"eth0:9200,bad,eth1:9300", false, {"10.0.0.5:9200", "10.0.0.6:9300", "10.0.0.5:9300"}, true},
  };
  DeviceDiscovery dd(Interfaces());
  for (const Case& c : cases) {
    Logged log;
    EXPECT_THAT(parseIfaceBinding(c.text, c.ipv6, dd), ElementsAreArray(c.want)) << c.text;
    ASSERT_EQ(log.Messages().size(), 1u) << c.text;
    // Each call logs exactly one line, starting INFO when every entry was valid and WARN
    // otherwise; rfind at position 0 is a prefix test.
    EXPECT_EQ(log.Messages()[0].rfind(c.invalid ? "WARN" : "INFO", 0), 0u)
        << c.text << ": " << log.Messages()[0];
  }
}

// The line quotes the input and lists the result space-separated in brackets; the WARN line still
// lists what the valid entries produced.
TEST(ParseIfaceBinding, LogLines) {
  DeviceDiscovery dd(Interfaces());
  Logged log;
  parseIfaceBinding("eth.*:9200", false, dd);
  parseIfaceBinding("eth0:9200,eth0:0", false, dd);
  EXPECT_THAT(
      log.Messages(),
      ElementsAre(
          "INFO parseIfaceBinding: \"eth.*:9200\" -> [10.0.0.5:9200 10.0.0.6:9200]",
          "WARN parseIfaceBinding: invalid interface/port in \"eth0:9200,eth0:0\"; result=[10.0.0.5:9200]"));
}

}  // namespace
}  // namespace qv::tcp
