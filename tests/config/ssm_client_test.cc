/*
 * Runs SsmClient against the local parameter store endpoint from test_env.h, which a single
 * suite-wide process serves and each test reconfigures. Every test first sets the environment with
 * UseLocalSsm, then builds a client and fetches a "/p/" page. It checks the parsed parameters, the
 * request log the server writes, or the error text. The cases cover pagination and request
 * signing, service errors and retries, session tokens, shared credential and config files with a
 * named profile, instance metadata, and the defaults used when the environment names no region or
 * endpoint.
 */
#include "config/ssm_client.h"

#include <gtest/gtest.h>

#include "test_env.h"

namespace qv::config {
namespace {

using testing::ScopedEnv;
using testing::SsmServer;
using testing::TempDir;

// Keys the server accepts: "AKID" needs only its secret, while "AKTOKEN" also needs the session
// token "session-token-1", which the token, profile and metadata tests rely on.
const nlohmann::json kKeys = {{"AKID", {{"secret", "s3cret"}}},
                              {"AKTOKEN", {{"secret", "other-secret"}, {"token", "session-token-1"}}}};

nlohmann::json twoPages() {
  // With a page size of two, the three direct children of "/p/" come back as a page of two and a
  // page of one, and "/p/deeper/d" is never returned because requests are non-recursive.
  return {{"keys", kKeys},
          {"page_size", 2},
          {"parameters",
           {{{"Name", "/p/a"}, {"Value", "1"}},
            {{"Name", "/p/b"}, {"Value", "2"}},
            {{"Name", "/p/c"}, {"Value", "3"}},
            {{"Name", "/p/deeper/d"}, {"Value", "not direct"}}}}};
}

// One endpoint for the suite; each test sets the behaviour it needs.
class SsmClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<SsmServer>(twoPages()); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    // Clears any failure, empty-answer or instance metadata setting that a previous test left on
    // the shared server.
    server_->Configure({{"fail", nullptr}, {"empty_answer", false}, {"imds", nullptr}});
  }

  static std::unique_ptr<SsmServer> server_;
};
std::unique_ptr<SsmServer> SsmClientTest::server_;

// EXPECT_TRUE is used because a function that returns a value cannot use ASSERT_TRUE.
std::unique_ptr<SsmClient> newClient() {
  Result<std::unique_ptr<SsmClient>> c = SsmClient::New();
  EXPECT_TRUE(c.ok()) << c.err.Message();
  return std::move(c.value);
}

TEST_F(SsmClientTest, TwoPagesSignedAndDecrypted) {
  SsmServer& server = *server_;
  const std::size_t before = server.Requests().size();
  ScopedEnv env;
  testing::UseLocalSsm(env, server, "AKID", "s3cret");
  auto client = newClient();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Endpoint(), server.url());

  const Result<ParametersPage> first = client->GetParametersByPath("/p/", "");
  ASSERT_TRUE(first.ok()) << first.err.Message();
  ASSERT_EQ(first.value.parameters.size(), 2u);
  EXPECT_EQ(first.value.parameters[0].name, "/p/a");
  EXPECT_EQ(first.value.parameters[1].value, "2");
  EXPECT_EQ(first.value.next_token, "2");
  const Result<ParametersPage> second = client->GetParametersByPath("/p/", first.value.next_token);
  ASSERT_TRUE(second.ok()) << second.err.Message();
  ASSERT_EQ(second.value.parameters.size(), 1u);
  EXPECT_EQ(second.value.parameters[0].name, "/p/c");
  EXPECT_EQ(second.value.next_token, "");

  auto requests = server.Requests();
  // The server's log spans the whole suite, so entries logged before this test are cut off and
  // only this test's two requests remain.
  requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["target"], "AmazonSSM.GetParametersByPath");
  // The first request carries no NextToken; the second adds the token "2" taken from the first
  // page.
  EXPECT_EQ(requests[0]["body"],
            (nlohmann::json{{"Path", "/p/"}, {"Recursive", false}, {"WithDecryption", true}}));
  EXPECT_EQ(requests[1]["body"]["NextToken"], "2");
  for (const auto& r : requests) {
    EXPECT_EQ(r["outcome"], "ok");
    const auto signed_headers = r["signed_headers"].get<std::vector<std::string>>();
    // Each request must have signed at least these four headers; further signed headers are
    // allowed.
    for (const char* h : {"host", "x-amz-date", "x-amz-target", "content-type"}) {
      EXPECT_NE(std::find(signed_headers.begin(), signed_headers.end(), h), signed_headers.end()) << h;
    }
  }
}

TEST_F(SsmClientTest, ServiceRejectionsAreReported) {
  struct Case {
    std::string name;
    nlohmann::json extra;
    std::string key_id, secret;
    std::string error_prefix;
    std::size_t requests;
  };
  // Each case names the expected error prefix and how many requests reach the server. The 500 and
  // throttling answers are requested three times, so the client retries them. Signature,
  // unknown-key, access-denied and empty answers end after one request.
  const Case cases[] = {
      {"wrong secret", nlohmann::json::object(), "AKID", "not-the-secret",
       "InvalidSignatureException: The request signature we calculated does not match", 1},
      {"unknown key", nlohmann::json::object(), "NOBODY", "nobody-secret",
       "UnrecognizedClientException: ", 1},
      {"access denied",
       {{"fail", {{"status", 400}, {"type", "AccessDeniedException"}, {"message", "denied"}}}},
       "AKID",
       "s3cret",
       "AccessDeniedException: denied (status code: 400, request id: ",
       1},
      {"server failing",
       {{"fail", {{"status", 500}, {"type", "InternalServerError"}, {"message", "boom"}}}},
       "AKID",
       "s3cret",
       "InternalServerError: boom (status code: 500, request id: ",
       3},
      {"throttled",
       {{"fail", {{"status", 400}, {"type", "ThrottlingException"}, {"message", "slow down"}}}},
       "AKID",
       "s3cret",
       "ThrottlingException: slow down",
       3},
      {"empty answer", {{"empty_answer", true}}, "AKID", "s3cret", "unexpected EOF", 1},
  };
  SsmServer& server = *server_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The baseline clears the previous case's settings before this case's own settings are merged
    // over it.
    nlohmann::json reset = {{"fail", nullptr}, {"empty_answer", false}};
    reset.update(c.extra);
    server.Configure(reset);
    const std::size_t before = server.Requests().size();
    ScopedEnv env;
    testing::UseLocalSsm(env, server, c.key_id, c.secret);
    auto client = newClient();
    ASSERT_NE(client, nullptr);
    const Result<ParametersPage> r = client->GetParametersByPath("/p/", "");
    ASSERT_FALSE(r.ok());
    // rfind from position 0 can only match at the start, so this checks that the message begins
    // with the expected prefix.
    EXPECT_EQ(r.err.Message().rfind(c.error_prefix, 0), 0u) << r.err.Message();
    // The secret in use must not appear anywhere in the error text.
    EXPECT_EQ(r.err.Message().find(c.secret), std::string::npos);
    EXPECT_EQ(server.Requests().size() - before, c.requests);
  }
}

TEST_F(SsmClientTest, RecoversFromOneFailure) {
  SsmServer& server = *server_;
  // A single 503 is served, with "times" set to one: the retry gets the normal first page, so
  // exactly two requests are logged.
  server.Configure({{"fail", {{"status", 503}, {"type", "ServiceUnavailable"}, {"times", 1}}}});
  const std::size_t before = server.Requests().size();
  ScopedEnv env;
  testing::UseLocalSsm(env, server, "AKID", "s3cret");
  auto client = newClient();
  const Result<ParametersPage> r = client->GetParametersByPath("/p/", "");
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(r.value.parameters.size(), 2u);
  EXPECT_EQ(server.Requests().size() - before, 2u);
}

TEST_F(SsmClientTest, SessionTokenFromEnvironment) {
  SsmServer& server = *server_;
  ScopedEnv env;
  testing::UseLocalSsm(env, server, "AKTOKEN", "other-secret");
  // A token that does not belong to the key makes the service treat the key as unknown; the
  // matching token, set before the next client is built, then succeeds.
  env.Set("AWS_SESSION_TOKEN", "wrong-token");
  EXPECT_EQ(newClient()->GetParametersByPath("/p/", "").err.Message().rfind("UnrecognizedClientException", 0),
            0u);
  env.Set("AWS_SESSION_TOKEN", "session-token-1");
  EXPECT_TRUE(newClient()->GetParametersByPath("/p/", "").ok());
}

TEST_F(SsmClientTest, SharedFilesWithProfile) {
  SsmServer& server = *server_;
  ScopedEnv env;
  // UseLocalSsm still sets the endpoint and shuts out proxies and metadata. Removing the key,
  // secret and region leaves the shared files as the only source of credentials and region.
  testing::UseLocalSsm(env, server, "", "");
  env.Unset("AWS_ACCESS_KEY_ID");
  env.Unset("AWS_SECRET_ACCESS_KEY");
  env.Unset("AWS_REGION");
  TempDir dir;
  env.Set("AWS_SHARED_CREDENTIALS_FILE",
          dir.Write("credentials",
                    "[default]\naws_access_key_id = NOBODY\naws_secret_access_key = x\n\n"
                    "# the profile in use\n[ops]\naws_access_key_id=AKTOKEN\n"
                    "aws_secret_access_key = other-secret\naws_session_token = session-token-1\n"));
  env.Set("AWS_CONFIG_FILE",
          dir.Write("config", "[default]\nregion = eu-west-1\n[profile ops]\nregion = us-east-1\n"));
  env.Set("AWS_PROFILE", "ops");
  auto client = newClient();
  ASSERT_NE(client, nullptr);
  // The region comes from "[profile ops]" rather than "[default]". The "[ops]" credentials are
  // used even though "[default]" holds a key the server rejects, and the file's comment line and
  // its "key=value" form without spaces are both accepted.
  EXPECT_EQ(client->Region(), "us-east-1");
  const Result<ParametersPage> r = client->GetParametersByPath("/p/", "");
  EXPECT_TRUE(r.ok()) << r.err.Message();

  // Credentials in the config file serve when the credentials file has none for the profile.
  env.Set("AWS_SHARED_CREDENTIALS_FILE", dir.path() + "/none");
  env.Set("AWS_CONFIG_FILE", dir.Write("config2",
                                       "[profile ops]\nregion = us-east-1\naws_access_key_id = AKID\n"
                                       "aws_secret_access_key = s3cret\n"));
  EXPECT_TRUE(newClient()->GetParametersByPath("/p/", "").ok());
}

TEST_F(SsmClientTest, InstanceMetadataWithSessionToken) {
  SsmServer& server = *server_;
  // The same process serves instance metadata: it hands out a metadata session token, a region, a
  // role and credentials that need a session token.
  server.Configure({{"imds",
                     {{"token", "imds-token-9"},
                      {"region", "us-east-1"},
                      {"role", "agent-role"},
                      {"credentials",
                       {{"AccessKeyId", "AKTOKEN"},
                        {"SecretAccessKey", "other-secret"},
                        {"Token", "session-token-1"}}}}}});
  const std::size_t before = server.Requests("imds").size();
  ScopedEnv env;
  testing::UseLocalSsm(env, server, "", "");
  env.Unset("AWS_ACCESS_KEY_ID");
  env.Unset("AWS_SECRET_ACCESS_KEY");
  env.Unset("AWS_REGION");
  env.Unset("AWS_EC2_METADATA_DISABLED");
  // Leaving AWS_EC2_METADATA_DISABLED unset and pointing the metadata endpoint at the server makes
  // instance metadata the only source of region and credentials.
  env.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", server.url() + "/");
  auto client = newClient();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Region(), "us-east-1");
  const Result<ParametersPage> r = client->GetParametersByPath("/p/", "");
  EXPECT_TRUE(r.ok()) << r.err.Message();
  auto imds = server.Requests("imds");
  imds.erase(imds.begin(), imds.begin() + static_cast<std::ptrdiff_t>(before));
  // At least four metadata requests are expected. The first, a PUT, obtains the metadata token,
  // and every later one must carry it.
  ASSERT_GE(imds.size(), 4u);
  EXPECT_EQ(imds[0]["method"], "PUT");
  for (std::size_t i = 1; i < imds.size(); ++i) EXPECT_EQ(imds[i]["token"], "imds-token-9");
}

TEST(SsmClient, NoRegionNoCredentials) {
  ScopedEnv env;
  // With every AWS_ variable cleared, metadata disabled and both shared files absent, no region
  // can be found, so creating the client fails.
  env.UnsetPrefix("AWS_");
  env.Set("AWS_EC2_METADATA_DISABLED", "true");
  env.Set("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials");
  env.Set("AWS_CONFIG_FILE", "/nonexistent/config");
  EXPECT_FALSE(SsmClient::New().ok());

  // A region alone is enough to create the client. The missing credentials only surface when a
  // request is made, in a message beginning "no AWS credentials".
  env.Set("AWS_REGION", "eu-central-1");
  auto client = newClient();
  // With no endpoint override, the endpoint is built from the region.
  EXPECT_EQ(client->Endpoint(), "https://ssm.eu-central-1.amazonaws.com");
  const Result<ParametersPage> r = client->GetParametersByPath("/p/", "");
  EXPECT_EQ(r.err.Message().rfind("no AWS credentials", 0), 0u) << r.err.Message();

  // AWS_ENDPOINT_URL replaces that default, and its trailing slash is dropped.
  env.Set("AWS_ENDPOINT_URL", "http://127.0.0.1:9/");
  EXPECT_EQ(newClient()->Endpoint(), "http://127.0.0.1:9");
}

}  // namespace
}  // namespace qv::config
