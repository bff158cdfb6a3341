#pragma once
// A test fixture with one HTTPS API server for the whole suite, trusted through the test CA standing for
// the system's roots, and a fresh client of it for every test.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "api/client.h"
#include "api/net_setup.h"
#include "api/transport.h"
#include "peers.h"

namespace qv::api::testing {

inline constexpr const char* kSuiteToken = "tok-3f9a1c0d-SECRET";

class ApiSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new ScopedEnv();
    env_->NoProxies();
    SetSystemRoots(Certs::Get().ca);
    server_ = new ApiServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    SetSystemRoots("");
    SetDefaultTransport(nullptr);
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(NetSetup("", false, false).IsNil());
    server_->Routes(nlohmann::json::object());
    client_ = NewClient(server_->url(), kSuiteToken);
  }

  // The requests the server has logged so far.
  static std::size_t seen() { return server_->Requests().size(); }
  // The requests the server logged after the first `before`.
  static std::vector<nlohmann::json> since(std::size_t before) {
    std::vector<nlohmann::json> all = server_->Requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
  // The JSON body of a logged request.
  static nlohmann::json body(const nlohmann::json& request) {
    return nlohmann::json::parse(request["body"].get<std::string>());
  }

  inline static ScopedEnv* env_ = nullptr;
  inline static ApiServer* server_ = nullptr;
  std::shared_ptr<Client> client_;
};

}  // namespace qv::api::testing
