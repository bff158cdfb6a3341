#pragma once
// The service API for the agent tests: the shared HTTPS API server with a throwaway CA, and an API
// client of the process that trusts it.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "api/client.h"
#include "api/net_setup.h"
#include "api/peers.h"
#include "api/transport.h"

namespace qv::agent::testing {

class Service {
 public:
  Service() {
    env_.NoProxies();
    api::testing::SetSystemRoots(api::testing::Certs::Get().ca);
    if (api::NetSetup("", false, false)) throw std::runtime_error("NetSetup failed");
    client_ = api::NewClient(server_.url(), "tok-agent-tests");
  }
  ~Service() {
    api::testing::SetSystemRoots("");
    api::SetDefaultTransport(nullptr);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  api::Client& client() { return *client_; }
  const api::testing::ApiServer& server() const { return server_; }

 private:
  api::testing::ScopedEnv env_;
  api::testing::ApiServer server_;
  std::shared_ptr<api::Client> client_;
};

}  // namespace qv::agent::testing
