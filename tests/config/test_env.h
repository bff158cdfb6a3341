#pragma once
// Test helpers: scoped environment variables, temporary files and the local parameter store endpoint.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/aws_http.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::config::testing {

using qv::testing::ScopedEnv;
using qv::testing::TempDir;

// The local parameter store and instance metadata endpoint (tests/config/ssm_server.py), started on a
// port the system picks and ended by its process id.
class SsmServer {
 public:
  explicit SsmServer(const nlohmann::json& config) {
    config_path_ = dir_.Write("server.json", config.dump());
    log_path_ = dir_.path() + "/requests.jsonl";
    const char* src = ::getenv("QV_SOURCE_DIR");
    const std::string script = std::string(src == nullptr ? "." : src) + "/tests/config/ssm_server.py";
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execlp("python3", "python3", script.c_str(), config_path_.c_str(), log_path_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    if (line.rfind("PORT ", 0) != 0) {
      stop();
      throw std::runtime_error("ssm_server.py did not start: '" + line + "'");
    }
    port_ = std::stoi(line.substr(5));
  }
  ~SsmServer() { stop(); }
  SsmServer(const SsmServer&) = delete;
  SsmServer& operator=(const SsmServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Merges `changes` into the server's configuration and resets its failure count.
  void Configure(const nlohmann::json& changes) const {
    HttpRequest req;
    req.method = "PUT";
    req.url = url() + "/__config";
    req.body = changes.dump();
    req.no_proxy = true;
    const Result<HttpResponse> r = HttpDo(req);
    if (r.err || r.value.status != 200) throw std::runtime_error("ssm_server.py: configuration refused");
  }

  // The requests seen so far, of one service ("ssm" or "imds").
  std::vector<nlohmann::json> Requests(const std::string& service = "ssm") const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_path_);
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line);
      if (j["service"] == service) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  TempDir dir_;
  std::string config_path_;
  std::string log_path_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Points the cloud client at `server` with the given static credentials and keeps every other source
// (shared files, instance metadata, proxies) out.
inline void UseLocalSsm(ScopedEnv& env, const SsmServer& server, const std::string& key_id,
                        const std::string& secret) {
  env.UnsetPrefix("AWS_");
  for (const char* p : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.Unset(p);
  }
  env.Set("AWS_ENDPOINT_URL_SSM", server.url());
  env.Set("AWS_REGION", "us-east-1");
  env.Set("AWS_ACCESS_KEY_ID", key_id);
  env.Set("AWS_SECRET_ACCESS_KEY", secret);
  env.Set("AWS_EC2_METADATA_DISABLED", "true");
  env.Set("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials");
  env.Set("AWS_CONFIG_FILE", "/nonexistent/config");
}

}  // namespace qv::config::testing
