#include "api/net_setup.h"

#include <gtest/gtest.h>

#include "api/client.h"
#include "api/transport.h"
#include "peers.h"

namespace qv::api {
namespace {

using testing::ApiServer;
using testing::Certs;
using testing::LogCapture;
using testing::Microsocks;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::Tinyproxy;

constexpr const char* kToken = "tok-net-setup";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Servers shared by the suite: the API server over HTTPS and over plain HTTP.
class NetSetupProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    https_ = new ApiServer(true);
    http_ = new ApiServer(false);
  }
  static void TearDownTestSuite() {
    delete https_;
    delete http_;
    api::testing::SetSystemRoots("");
    api::testing::SetLimits(NetLimits{});
    SetDefaultTransport(nullptr);
  }
  void SetUp() override {
    env_.NoProxies();
    api::testing::SetSystemRoots(Certs::Get().ca);
    api::testing::SetLimits(NetLimits{});
  }
  void TearDown() override { SetDefaultTransport(nullptr); }

  // One event through the current transport to `base`.
  static ApiResult send(const std::string& base) { return NewClient(base, kToken)->Events.Create({}); }

  ScopedEnv env_;
  static ApiServer* https_;
  static ApiServer* http_;
};
ApiServer* NetSetupProxyTest::https_ = nullptr;
ApiServer* NetSetupProxyTest::http_ = nullptr;

TEST_F(NetSetupProxyTest, SocksProxyCarriesEveryConnection) {
  Microsocks open_proxy;
  ASSERT_TRUE(NetSetup("socks5://" + open_proxy.addr(), false, false).IsNil());
  const std::size_t before = https_->Requests().size();
  const ApiResult r = send(https_->url());
  EXPECT_TRUE(r.ok()) << r.Err.Message();
  EXPECT_EQ(https_->Requests().size(), before + 1);
  // The proxy resolved the name: the agent handed it "localhost", not an address.
  EXPECT_TRUE(contains(open_proxy.Log(), "connected to localhost:" + std::to_string(https_->port())))
      << open_proxy.Log();

  Microsocks guarded("alice", "s3cret");
  ASSERT_TRUE(NetSetup("socks5://alice:s3cret@" + guarded.addr(), false, false).IsNil());
  EXPECT_TRUE(send(https_->url()).ok());
  EXPECT_TRUE(contains(guarded.Log(), "connected to localhost:"));
  ASSERT_TRUE(NetSetup("socks5://alice:wrong@" + guarded.addr(), false, false).IsNil());
  const ApiResult refused = send(https_->url());
  EXPECT_TRUE(contains(refused.Err.Message(),
                       "proxy: SOCKS5 proxy at " + guarded.addr() + " rejected username/password"))
      << refused.Err.Message();
  EXPECT_FALSE(contains(refused.Err.Message(), "wrong"));
}

TEST_F(NetSetupProxyTest, AutoTakesTheSocksVariables) {
  Microsocks proxy;
  env_.Set("ALL_PROXY", proxy.addr());  // no scheme: SOCKS
  ASSERT_TRUE(NetSetup("auto", false, false).IsNil());
  EXPECT_TRUE(send(https_->url()).ok());
  EXPECT_EQ(proxy.Log().find("connected to"), proxy.Log().rfind("connected to"));  // exactly one relay
  EXPECT_TRUE(contains(proxy.Log(), "connected to localhost:"));

  env_.Set("NO_PROXY", "10.0.0.0/8, *.internal, localhost");
  ASSERT_TRUE(NetSetup("auto", false, false).IsNil());
  const std::string log_before = proxy.Log();
  EXPECT_TRUE(send(https_->url()).ok());
  EXPECT_EQ(proxy.Log(), log_before);  // went direct
}

TEST_F(NetSetupProxyTest, HttpProxyPlainAndConnect) {
  Tinyproxy proxy;
  ASSERT_TRUE(NetSetup(proxy.url(), false, false).IsNil());
  const ApiResult plain = send(http_->url("127.0.0.1"));
  EXPECT_TRUE(plain.ok()) << plain.Err.Message();
  const ApiResult tunnelled = send(https_->url());
  EXPECT_TRUE(tunnelled.ok()) << tunnelled.Err.Message();
  const std::string log = proxy.Log();
  EXPECT_TRUE(contains(log, "POST http://127.0.0.1:" + std::to_string(http_->port()) + "/v2/events")) << log;
  EXPECT_TRUE(contains(log, "CONNECT localhost:" + std::to_string(https_->port()))) << log;

  // Link-local hosts go direct: the agent's own dialer is asked for 169.254.169.254 itself (whatever
  // answers there, if anything), and the proxy never hears of it.
  NetLimits limits;
  limits.dial = std::chrono::milliseconds(200);
  api::testing::SetLimits(limits);
  ASSERT_TRUE(NetSetup(proxy.url(), false, false).IsNil());
  LogCapture logs;
  const ApiResult direct = send("http://169.254.169.254:9");
  EXPECT_TRUE(direct.Response.has_value() ||
              contains(logs.All(), "Dial(true, tcp, 169.254.169.254:9, 200ms, 0s) failed: "))
      << logs.All() << direct.Err.Message();
  EXPECT_FALSE(contains(proxy.Log(), "169.254"));
}

TEST_F(NetSetupProxyTest, AutoTakesTheHttpProxyVariables) {
  Tinyproxy proxy;
  env_.Set("HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_TRUE(NetSetup("auto", false, false).IsNil());
  EXPECT_TRUE(send(https_->url()).ok());
  EXPECT_TRUE(contains(proxy.Log(), "CONNECT localhost:" + std::to_string(https_->port())));
  // Plain HTTP asks HTTP_PROXY, which is not set.
  EXPECT_TRUE(send(http_->url("127.0.0.1")).ok());
  EXPECT_FALSE(contains(proxy.Log(), "POST http://"));

  env_.Set("no_proxy", "example.com,localhost");
  ASSERT_TRUE(NetSetup("auto", false, false).IsNil());
  const std::string before = proxy.Log();
  EXPECT_TRUE(send(https_->url()).ok());
  EXPECT_EQ(proxy.Log(), before);
}

TEST_F(NetSetupProxyTest, TrustRoots) {
  // The test CA stands for the system's roots: trusted by default, not with the embedded roots.
  ASSERT_TRUE(NetSetup("", false, false).IsNil());
  EXPECT_TRUE(send(https_->url()).ok());
  ASSERT_TRUE(NetSetup("", true, false).IsNil());
  const ApiResult embedded = send(https_->url());
  EXPECT_TRUE(contains(embedded.Err.Message(), "certificate")) << embedded.Err.Message();

  // With the system's real roots the test CA is unknown; skip-certs accepts it, and any host name.
  api::testing::SetSystemRoots("");
  ASSERT_TRUE(NetSetup("", false, false).IsNil());
  EXPECT_TRUE(contains(send(https_->url()).Err.Message(), "certificate"));
  ASSERT_TRUE(NetSetup("", false, true).IsNil());
  EXPECT_TRUE(send(https_->url()).ok());

  // A name the certificate does not carry: refused even by a trusted CA, accepted with skip-certs.
  api::testing::SetSystemRoots(Certs::Get().ca);
  const std::string other_name = "https://[::ffff:127.0.0.1]:" + std::to_string(https_->port());
  ASSERT_TRUE(NetSetup("", false, false).IsNil());
  const ApiResult mismatch = send(other_name);
  EXPECT_FALSE(mismatch.ok());
  EXPECT_TRUE(contains(mismatch.Err.Message(), "certificate")) << mismatch.Err.Message();
  ASSERT_TRUE(NetSetup("", false, true).IsNil());
  EXPECT_TRUE(send(other_name).ok());
}

TEST(EmbeddedRootsTest, BuiltFromTheSystemBundle) {
  const std::string system = ReadFile("/etc/ssl/certs/ca-certificates.crt");
  const std::string_view embedded = EmbeddedRoots();
  auto count = [](std::string_view pem) {
    std::size_t n = 0;
    for (std::size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
         at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_GT(count(embedded), 100u);
  EXPECT_EQ(count(embedded), count(system));
  EXPECT_EQ(embedded.find("-----BEGIN CERTIFICATE-----"), 0u);
  // Loading them (once per process) succeeds.
  EXPECT_TRUE(NetSetup("", true, false).IsNil());
  SetDefaultTransport(nullptr);
}

}  // namespace
}  // namespace qv::api
