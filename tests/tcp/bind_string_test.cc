// Bind strings: the literal endpoint grammar, addresses, host:port splitting and resolution.

#include "tcp/bind_string.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace qv::tcp {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::EndsWith;

// Each row pairs a text with the bind string GetBindStr must return. IPv6 results come out
// bracketed, lower-case and compressed. Mapped IPv4 comes out as plain IPv4, and "0" becomes [::].
TEST(GetBindStr, Grammar) {
  struct Case {
    const char* text;
    const char* want;  // "" when the text is no literal endpoint
  };
  const Case cases[] = {
      {"10.0.0.5:9200", "10.0.0.5:9200"},
      {"0:9200", "[::]:9200"},
      {"[2001:DB8::5]:9200", "[2001:db8::5]:9200"},
      {"::ffff:10.0.0.5:9200", "10.0.0.5:9200"},
      {"1.2.3.4:65536", ""},
      {"1.2.3.4:abc", ""},
      {"es1:9200", ""},  // a name, not a literal
      // Bracketed form.
      {"[::1]:9200", "[::1]:9200"},
      {"[::ffff:10.0.0.5]:80", "10.0.0.5:80"},
      {"[1.2.3.4]:80", "1.2.3.4:80"},
      {"[::1]:", ""},
      {"[::1]:-1", ""},
      {"[::1]:+80", ""},
      {"[::1]80", ""},
      {"[::1]:80]:90", ""},
      {"[:]:80", ""},
      {"[]:80", ""},
      {"[::1]]:80", ""},
      {"[fe80::1%eth0]:80", ""},
      // Two pieces with an address part longer than 6 characters.
      {"1.2.3.4:0", "1.2.3.4:0"},
      {"1.2.3.4:65535", "1.2.3.4:65535"},
      {"1.2.3.4:", ""},
      {"1.2.3.4: 80", ""},
      {" 1.2.3.4:80", ""},
      {"1.2.3.04:80", ""},
      {"1.2.3.4:99999999999999999999", ""},
      {"1.2.3:80", ""},  // too short an address part to be tried
      // "0" means every address.
      {"0:0", "[::]:0"},
      {"0:", ""},
      {"0:x", ""},
      {"00:80", ""},
      // More than two pieces: everything before the last colon is the address.
      {"fe80::1:9200", "[fe80::1]:9200"},
      {"::1:80", "[::1]:80"},
      {"::9200", ""},  // the address part is ":"
      {"2001:db8:0:0:0:0:0:5:9200", "[2001:db8::5]:9200"},
      {"a:b:80", ""},
      {"::1:", ""},
      {"::1:65536", ""},
      // Length limits.
      {"", ""},
      {"0:", ""},
      {"1:2", ""},
      {"0:7", "[::]:7"},
      {"::1", ""},
  };
  // The text is streamed with each failure, so a failing row can be told apart from the others in
  // the table.
  for (const Case& c : cases) EXPECT_EQ(GetBindStr(c.text), c.want) << "text " << c.text;
}

// GetIP must give 4 bytes for plain, bracketed and mapped IPv4 and 16 for IPv6. GetIPStr gives the
// canonical text, and it is empty exactly where GetIP finds no address.
TEST(GetIP, FormsAndLengths) {
  struct Case {
    const char* text;
    int len;  // 0: none
    const char* str;
  };
  const Case cases[] = {
      {"10.0.0.5", 4, "10.0.0.5"},
      {"[10.0.0.5]", 4, "10.0.0.5"},
      {"::ffff:10.0.0.5", 4, "10.0.0.5"},
      {"[2001:DB8::5]", 16, "2001:db8::5"},
      {"2001:db8:0:0:1:0:0:1", 16, "2001:db8::1:0:0:1"},     // the first of two equal zero runs
      {"2001:db8:0:1:1:1:1:1", 16, "2001:db8:0:1:1:1:1:1"},  // one zero group is not compressed
      {"0:0:0:0:0:0:102:304", 16, "::102:304"},              // no embedded IPv4 tail
      {"::", 16, "::"},
      {"1::", 16, "1::"},
      {"0", 0, ""},
      {"[", 0, ""},
      {"[]", 0, ""},
      {"[10.0.0.5", 0, ""},
      {"host", 0, ""},
      {"1.2.3.4.5", 0, ""},
  };
  for (const Case& c : cases) {
    auto ip = GetIP(c.text);
    // A missing address is compared as length 0, so rows such as "host" need no separate branch.
    EXPECT_EQ(ip ? ip->len : 0, c.len) << c.text;
    EXPECT_EQ(GetIPStr(c.text), c.str) << c.text;
  }
}

// Brackets are stripped even when only one side is present, as "es1]:9200" and "[es1:9200" show.
// Spaces, commas, "@", "!", an empty host, a port over 65535 and a non-numeric port are all
// refused.
TEST(SplitHostAndPort, Table) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"es1:9200", true, "es1", 9200},
      {"[es1]:9200", true, "es1", 9200},
      {"[::1]:9200", true, "::1", 9200},
      {"es1.example.com:0", true, "es1.example.com", 0},
      {"es1]:9200", true, "es1", 9200},
      {"[es1:9200", true, "es1", 9200},
      {"es 1:9200", false, "", 0},
      {"es1:9200,es2:9200", false, "", 0},
      {"HN=x@es1:9200", false, "", 0},
      {"es1!:9200", false, "", 0},
      {":9200", false, "", 0},
      {"es1:", false, "", 0},
      {"es1", false, "", 0},
      {"[]:9200", false, "", 0},
      {"[[es1]]:9200", false, "", 0},
      {"es[1:9200", false, "", 0},
      {"es1:65536", false, "", 0},
      {"es1:9x", false, "", 0},
  };
  for (const Case& c : cases) {
    auto hp = SplitHostAndPort(c.text);
    // ASSERT ends the whole test on a mismatch, and it keeps the comparison below from
    // dereferencing an empty result.
    ASSERT_EQ(hp.has_value(), c.ok) << c.text;
    if (hp) {
      EXPECT_EQ(*hp, (HostPort{c.host, static_cast<std::uint16_t>(c.port)})) << c.text;
    }
  }
}

// A resolver answering from a table, counting its lookups.
struct TableResolver {
  // Each host name maps to the address texts returned for it, in that order, whether or not they
  // are valid addresses.
  std::map<std::string, std::vector<std::string>> hosts;
  // Every call counts, failed ones too, so a test can prove that a literal never reached the
  // resolver.
  int lookups = 0;
  Resolver Get() {
    // The lambda captures this, so the TableResolver must outlive every Resolver it hands out;
    // each test keeps it in its own scope.
    return [this](const std::string& host) -> Result<std::vector<std::string>> {
      ++lookups;
      auto it = hosts.find(host);
      // An unknown name gives an empty list plus an error in the "lookup NAME: no such host" form
      // that ResolveTCPAddr's rows expect verbatim.
      if (it == hosts.end()) return {{}, Error::New("lookup " + host + ": no such host")};
      return {it->second, {}};
    };
  }
};

// Both literal forms become bind strings directly, and the counter staying at 0 shows no lookup
// happened.
TEST(GetOrResolveBindStr, LiteralsNeverAskTheResolver) {
  TableResolver r;
  EXPECT_THAT(GetOrResolveBindStr("10.0.0.5:9200", r.Get()), ElementsAre("10.0.0.5:9200"));
  EXPECT_THAT(GetOrResolveBindStr("0:9200", r.Get()), ElementsAre("[::]:9200"));
  EXPECT_EQ(r.lookups, 0);
}

TEST(GetOrResolveBindStr, EveryAddressOfTheHostInTheResolversOrder) {
  TableResolver r;
  // The list mixes a non-address, an upper-case IPv6 and a mapped IPv4. The expected result drops
  // the non-address, normalizes the rest and keeps the resolver's order.
  r.hosts["es1"] = {"10.0.0.7", "not-an-address", "2001:DB8::7", "::ffff:10.0.0.8"};
  EXPECT_THAT(GetOrResolveBindStr("es1:9200", r.Get()),
              ElementsAre("10.0.0.7:9200", "[2001:db8::7]:9200", "10.0.0.8:9200"));
  EXPECT_THAT(GetOrResolveBindStr("[es1]:80", r.Get()),
              ElementsAre("10.0.0.7:80", "[2001:db8::7]:80", "10.0.0.8:80"));
  EXPECT_TRUE(GetOrResolveBindStr("es2:9200", r.Get()).empty());      // lookup fails
  EXPECT_TRUE(GetOrResolveBindStr("es1:99999", r.Get()).empty());     // no host and port
  EXPECT_TRUE(GetOrResolveBindStr("es1,es2:9200", r.Get()).empty());  // never looked up
  // The count is three: es1 twice and the failing es2. Port 99999 and the comma are refused while
  // splitting host and port, before any lookup.
  EXPECT_EQ(r.lookups, 3);
}

TEST(GetOrResolveBindStr, SystemResolverFindsLocalhost) {
  // /etc/hosts of every machine names localhost; the resolver may add ::1.
  std::vector<std::string> binds = GetOrResolveBindStr("localhost:9200");
  EXPECT_THAT(binds, Contains("127.0.0.1:9200"));
  EXPECT_THAT(binds, Each(EndsWith(":9200")));
  EXPECT_FALSE(SystemResolve("no-such-host.invalid").ok());
}

TEST(ResolveTCPAddr, LiteralsNamesAndErrors) {
  TableResolver r;
  r.hosts["es1"] = {"2001:db8::7", "10.0.0.7"};
  r.hosts["v6only"] = {"2001:db8::8"};
  r.hosts["junk"] = {"x"};
  struct Case {
    const char* text;
    const char* want;  // the bind string, or the error text
  };
  // "junk" resolves only to "x", and that is reported like an unknown host.
  const Case cases[] = {
      {"10.0.0.5:9200", "10.0.0.5:9200"},
      {"[::]:9200", "[::]:9200"},
      {"0:9200", "[::]:9200"},
      {"es1:9200", "10.0.0.7:9200"},  // IPv4 preferred
      {"v6only:9200", "[2001:db8::8]:9200"},
      {"junk:1", "lookup junk: no such host"},
      {"es2:9200", "lookup es2: no such host"},
      {"es1", "address es1: missing port in address"},
      {"es1:http", "address es1:http: invalid port"},
      {":9200", "address :9200: missing host"},
  };
  for (const Case& c : cases) {
    auto a = ResolveTCPAddr(c.text, r.Get());
    // One column holds both outcomes: the bind string on success, the error message otherwise.
    EXPECT_EQ(a.ok() ? BindStr(a.value) : a.err.Message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace qv::tcp
