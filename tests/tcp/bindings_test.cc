// Bindings: parsing the binding option with and without resolution, the text forms, and the text
// form and port of a capture device.

#include "tcp/bindings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tcp/ip_addr.h"
#include "tcp/netdevice.h"

namespace qv::tcp {
namespace {

using ::testing::ElementsAre;

// es1 gives two IPv4 addresses out of text order, which lets the table show sorting. es2 gives one
// IPv6 address, and any other name fails the way a real lookup would.
Resolver Hosts() {
  return [](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "es1") return {{"10.0.0.9", "10.0.0.1"}, {}};
    if (host == "es2") return {{"2001:db8::2"}, {}};
    return {{}, Error::New("lookup " + host + ": no such host")};
  };
}

// ns is GetNamespace(): the part before "@" in the HN=...@(...) form, and empty without it.
// Without resolution names are refused, and empty, trailing or space-separated items fail.
TEST(ParseBindings, Table) {
  struct Case {
    const char* text;
    bool resolve;
    const char* want;  // String() of the result; nullptr: the parse fails
    const char* ns;
  };
  const Case cases[] = {
      {"HN=4f1c2a3b5d6e@(172.17.0.2:9200)", false, "HN=4f1c2a3b5d6e@(172.17.0.2:9200)", "HN=4f1c2a3b5d6e"},
      {"x@9200", false, nullptr, ""},
      {"x@(1.2.3.4:80", false, nullptr, ""},
      {"@(1.2.3.4:80)", false, nullptr, ""},
      {"x@()", false, nullptr, ""},
      {"x@(1.2.3.4:80)@(1.2.3.4:81)", false, nullptr, ""},
      {"x@(1.2.3.4:80),y", false, nullptr, ""},
      // Without resolution the order is kept, duplicates too.
      {"10.0.0.5:9200,0:9200,10.0.0.5:9200", false, "10.0.0.5:9200,[::]:9200,10.0.0.5:9200", ""},
      {"10.0.0.6:9200,10.0.0.5:9200", false, "10.0.0.6:9200,10.0.0.5:9200", ""},
      {"es1:9200", false, nullptr, ""},
      {"10.0.0.5:9200,", false, nullptr, ""},
      {"10.0.0.5:9200, 10.0.0.6:9200", false, nullptr, ""},
      {"", false, nullptr, ""},
      // With resolution every address of a name counts and the result is sorted by text.
      {"es1:9200", true, "10.0.0.1:9200,10.0.0.9:9200", ""},
      {"10.0.0.6:9200,es2:9200,es1:9200", true,
       "10.0.0.1:9200,10.0.0.6:9200,10.0.0.9:9200,[2001:db8::2]:9200", ""},
      {"10.0.0.9:9200,es1:9200", true, "10.0.0.1:9200,10.0.0.9:9200,10.0.0.9:9200", ""},
      {"HN=4f1c2a3b5d6e@(es2:8034,es1:9200)", true,
       "HN=4f1c2a3b5d6e@(10.0.0.1:9200,10.0.0.9:9200,[2001:db8::2]:8034)", "HN=4f1c2a3b5d6e"},
      {"es3:9200", true, nullptr, ""},
      {"es1:9200,es3:9200", true, nullptr, ""},
      {"", true, nullptr, ""},
  };
  // Hosts() is passed on every row, but only the rows with resolve set should depend on it.
  for (const Case& c : cases) {
    auto b = ParseBindings(c.text, c.resolve, Hosts());
    if (c.want == nullptr) {
      EXPECT_FALSE(b.has_value()) << c.text << " gave " << b->String();
      continue;
    }
    ASSERT_TRUE(b.has_value()) << c.text;
    EXPECT_EQ(b->String(), c.want) << c.text;
    EXPECT_EQ(b->GetNamespace(), c.ns) << c.text;
  }
}

// GetBinds joins the bind strings with commas and leaves out the namespace, while GetRawBinds
// lists them in order.
TEST(Bindings, Accessors) {
  auto b = ParseBindings("HN=4f1c2a3b5d6e@(172.17.0.2:9200,172.17.0.2:8034)", false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetBinds(), "172.17.0.2:9200,172.17.0.2:8034");
  EXPECT_THAT(b->GetRawBinds(), ElementsAre("172.17.0.2:9200", "172.17.0.2:8034"));
  // RequiresIPv6 is true when any bind is IPv6. "0" counts because it becomes [::]; a mapped
  // address does not, because it becomes IPv4.
  EXPECT_FALSE(b->RequiresIPv6());
  EXPECT_TRUE(ParseBindings("10.0.0.5:9200,[::1]:9200", false)->RequiresIPv6());
  EXPECT_TRUE(ParseBindings("0:9200", false)->RequiresIPv6());
  EXPECT_FALSE(ParseBindings("::ffff:10.0.0.5:9200", false)->RequiresIPv6());
}

TEST(Netdevice, TextFormAndPort) {
  // This helper builds a TcpAddr from a literal and a port, and relies on every literal here
  // parsing.
  auto at = [](const char* ip, std::uint16_t port) { return IP::Parse(ip)->WithPort(port); };
  // Port gives 9200 here because both binds share it.
  Netdevice d{"any", {at("10.0.0.5", 9200), at("2001:db8::5", 9200)}, false, {}};
  EXPECT_EQ(d.String(), "any(10.0.0.5:9200 | [2001:db8::5]:9200)");
  EXPECT_EQ(d.Port(), 9200);

  // With the loopback flag and an error both set, String puts "Error IsLoopback" before the
  // addresses.
  Netdevice lo{"lo", {at("127.0.0.1", 9200), at("127.0.0.1", 8034)}, true, Error::New("x")};
  EXPECT_EQ(lo.String(), "lo(Error IsLoopback 127.0.0.1:9200 | 127.0.0.1:8034)");
  // -1 here, where the two binds differ in port, and below for a device with no binds.
  EXPECT_EQ(lo.Port(), -1);

  Netdevice none{"eth0", {}, false, {}};
  EXPECT_EQ(none.String(), "eth0()");
  EXPECT_EQ(none.Port(), -1);

  // A mapped address held by another part of the program prints as IPv4.
  TcpAddr mapped = at("2001:db8::5", 0);
  // Overwriting the IPv6 address with these bytes gives the TcpAddr the mapped form directly.
  // String must then print it as IPv4 on its own.
  const std::uint8_t v4mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 5};
  std::copy(std::begin(v4mapped), std::end(v4mapped), mapped.ip.begin());
  mapped.port = 1;
  EXPECT_EQ((Netdevice{"any", {mapped}, false, {}}).String(), "any(10.0.0.5:1)");
}

}  // namespace
}  // namespace qv::tcp
