#include "api/proxy.h"

#include <gtest/gtest.h>

#include "api/net_setup.h"
#include "api/socks5.h"
#include "api/transport.h"
#include "api/url.h"
#include "peers.h"

namespace qv::api {
namespace {

using testing::ScopedEnv;

TEST(UrlTest, PartsAndErrors) {
  Result<Url> u = ParseURL("SOCKS5://al%40ce:p%3Ass@proxy.example:1081/x?y=1");
  ASSERT_TRUE(u.ok()) << u.err.Message();
  EXPECT_EQ(u.value.Scheme, "socks5");
  EXPECT_EQ(u.value.User, "al@ce");
  EXPECT_EQ(u.value.Password, "p:ss");
  EXPECT_EQ(u.value.Hostname(), "proxy.example");
  EXPECT_EQ(u.value.Port(), "1081");
  EXPECT_EQ(u.value.Path, "/x");
  EXPECT_EQ(u.value.RawQuery, "y=1");
  EXPECT_EQ(u.value.Redacted(), "socks5://al@ce:xxxxx@proxy.example:1081/x?y=1");

  Result<Url> v6 = ParseURL("http://[::1]:3128");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6.value.Hostname(), "::1");
  EXPECT_EQ(v6.value.Port(), "3128");

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"192.0.2.1:1080", "parse \"192.0.2.1:1080\": first path segment in URL cannot contain colon"},
      {"http://host:port", "parse \"http://host:port\": invalid port \":port\" after host"},
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://u:secret@host:x", "parse \"http://u:xxxxx@host:x\": invalid port \":x\" after host"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://a b\x01", "parse \"http://a b\\x01\": net/url: invalid control character in URL"},
  };
  for (const Case& c : cases) {
    Result<Url> r = ParseURL(c.text);
    EXPECT_EQ(r.err.Message(), c.error) << c.text;
  }
}

TEST(UrlTest, RedactUserInfoMasksNameAndPassword) {
  const struct Case {
    const char* text;
    const char* redacted;
  } cases[] = {
      {"https://user:secret@api.example/v2?a=b", "https://xxxxx:xxxxx@api.example/v2?a=b"},
      {"https://token@api.example", "https://xxxxx@api.example"},
      {"https://u:p@[::1]:8443", "https://xxxxx:xxxxx@[::1]:8443"},
      {"https://u:p@host:x", "https://xxxxx:xxxxx@host:x"},  // masked even where the URL does not parse
      {"https://api.example/a@b", "https://api.example/a@b"},
      {"https://api.example", "https://api.example"},
      {"not a url", "not a url"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactUserInfo(c.text), c.redacted) << c.text;
}

TEST(FromURLTest, BuildsSocksOrFails) {
  struct Case {
    const char* url;
    const char* error;  // "" for success
    const char* addr;
  } cases[] = {
      {"socks5://192.0.2.1", "", "192.0.2.1:1080"},
      {"socks://u:p@192.0.2.1:2000", "", "192.0.2.1:2000"},
      {"socks5://[2001:db8::1]", "", "[2001:db8::1]:1080"},
      {"socks5://192.0.2.1:0", "proxy: invalid port in 192.0.2.1:0", ""},
      {"socks5://192.0.2.1:65536", "proxy: invalid port in 192.0.2.1:65536", ""},
      {"socks5://192.0.2.1:", "", "192.0.2.1:1080"},  // an empty port is no port
      {"http://192.0.2.1:80", "proxy: unknown scheme: http", ""},
      {"socks5:opaque", "proxy: invalid URL", ""},
  };
  for (const Case& c : cases) {
    Result<Url> u = ParseURL(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.err.Message();
    Result<std::shared_ptr<Dialer>> d = FromURL(&u.value, Direct());
    EXPECT_EQ(d.err.Message(), std::string(*c.error ? c.error : "<nil>")) << c.url;
    if (*c.addr) {
      auto* socks = dynamic_cast<Socks5*>(d.value.get());
      ASSERT_NE(socks, nullptr) << c.url;
      EXPECT_EQ(socks->Addr(), c.addr);
    }
  }
  EXPECT_EQ(FromURL(nullptr, Direct()).err.Message(), "proxy: invalid URL");
}

TEST(PerHostTest, BypassRules) {
  PerHost rules(nullptr, nullptr);
  rules.AddFromString("10.0.0.0/8, *.internal, db, 192.168.1.1, fd00::/8, host.example., , bad/99, *.zone.");
  struct Case {
    const char* host;
    bool bypassed;
  } cases[] = {
      {"10.1.2.3", true},     {"11.1.2.3", false},    {"x.internal", true}, {"internal", true},
      {"xinternal", false},   {"db", true},           {"dbx", false},       {"sub.db", false},
      {"192.168.1.1", true},  {"192.168.1.2", false}, {"fd00::1", true},    {"fe80::1", false},
      {"host.example", true}, {"a.b.zone", true},     {"zone", true},       {"::ffff:10.9.9.9", true},
  };
  for (const Case& c : cases) EXPECT_EQ(rules.Bypassed(c.host), c.bypassed) << c.host;
}

// Records the destinations it is asked for instead of connecting.
class RecordingDialer final : public Dialer {
 public:
  explicit RecordingDialer(std::string name) : name_(std::move(name)) {}
  Result<Conn> Dial(const DialContext*, std::string_view, std::string_view addr) override {
    seen.emplace_back(name_ + " " + std::string(addr));
    Result<Conn> r;
    r.err = Error::New("recorded");
    return r;
  }
  std::vector<std::string> seen;

 private:
  std::string name_;
};

TEST(PerHostTest, DialPicksTheMaker) {
  auto proxy = std::make_shared<RecordingDialer>("proxy");
  auto direct = std::make_shared<RecordingDialer>("direct");
  PerHost per_host(proxy, direct);
  per_host.AddFromString("10.0.0.0/8,*.internal,db");
  for (const char* addr : {"10.1.2.3:80", "x.internal:443", "internal:1", "db:5432", "dbx:5432"}) {
    per_host.Dial(nullptr, "tcp", addr);
  }
  EXPECT_EQ(direct->seen, (std::vector<std::string>{"direct 10.1.2.3:80", "direct x.internal:443",
                                                    "direct internal:1", "direct db:5432"}));
  EXPECT_EQ(proxy->seen, (std::vector<std::string>{"proxy dbx:5432"}));
  EXPECT_EQ(per_host.Dial(nullptr, "tcp", "no-port").err.Message(),
            "address no-port: missing port in address");
}

TEST(FromEnvironmentTest, SocksVariablesInOrder) {
  ScopedEnv env;
  env.NoProxies();
  EXPECT_TRUE(IsDirect(*FromEnvironment()));

  env.Set("ALL_PROXY", "192.0.2.1:1080");
  std::shared_ptr<Dialer> maker = FromEnvironment();
  auto* socks = dynamic_cast<Socks5*>(maker.get());
  ASSERT_NE(socks, nullptr);
  EXPECT_EQ(socks->Addr(), "192.0.2.1:1080");

  // The first variable that yields a maker wins; a bad one is skipped silently.
  env.Set("SOCKS_SERVER", "ftp://192.0.2.9");
  env.Set("ALL_PROXY", "socks5://192.0.2.2:1081");
  maker = FromEnvironment();
  socks = dynamic_cast<Socks5*>(maker.get());
  ASSERT_NE(socks, nullptr);
  EXPECT_EQ(socks->Addr(), "192.0.2.2:1081");

  env.Set("no_proxy", "10.0.0.0/8, *.internal, db");
  auto per_host = std::dynamic_pointer_cast<PerHost>(FromEnvironment());
  ASSERT_NE(per_host, nullptr);
  for (const char* host : {"10.1.2.3", "x.internal", "internal", "db"})
    EXPECT_TRUE(per_host->Bypassed(host)) << host;
  EXPECT_FALSE(per_host->Bypassed("dbx"));

  env.Set("ALL_PROXY", "http://192.0.2.3:3128");  // not a SOCKS proxy: nothing from the environment
  EXPECT_TRUE(IsDirect(*FromEnvironment()));
}

TEST(NetSetupTest, ProxyChoiceAndErrors) {
  ScopedEnv env;
  env.NoProxies();
  struct Case {
    const char* uri;
    const char* error;
    Transport::ProxyMode mode;
  } cases[] = {
      {"", "<nil>", Transport::ProxyMode::kNone},
      {"http://127.0.0.1:3128", "<nil>", Transport::ProxyMode::kHttpProxy},
      {"https://proxy.example", "<nil>", Transport::ProxyMode::kHttpProxy},
      {"socks5://192.0.2.1:1080", "<nil>", Transport::ProxyMode::kDialer},
      {"socks://192.0.2.1", "<nil>", Transport::ProxyMode::kDialer},
      {"auto", "<nil>", Transport::ProxyMode::kEnvHttp},
      {"ftp://192.0.2.1", "unknown scheme ftp", Transport::ProxyMode::kNone},
      {"socks5://192.0.2.1:0", "proxy: invalid port in 192.0.2.1:0", Transport::ProxyMode::kNone},
      {"socks5://u:pw@192.0.2.1:99999", "proxy: invalid port in 192.0.2.1:99999",
       Transport::ProxyMode::kNone},
      {"localhost:3128", "unknown scheme localhost", Transport::ProxyMode::kNone},
      {"http://u:pw@x:y", "parse \"http://u:xxxxx@x:y\": invalid port \":y\" after host",
       Transport::ProxyMode::kNone},
  };
  for (const Case& c : cases) {
    SetDefaultTransport(nullptr);
    Error err = NetSetup(c.uri, false, false);
    EXPECT_EQ(err.Message(), c.error) << c.uri;
    if (err.IsNil()) {
      EXPECT_EQ(DefaultTransport()->settings().mode, c.mode) << c.uri;
    }
  }
  env.Set("SOCKS_SERVER", "192.0.2.1:1080");
  ASSERT_TRUE(NetSetup("auto", false, false).IsNil());
  EXPECT_EQ(DefaultTransport()->settings().mode, Transport::ProxyMode::kDialer);
  SetDefaultTransport(nullptr);
}

}  // namespace
}  // namespace qv::api
