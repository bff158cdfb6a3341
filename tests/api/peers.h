#pragma once
// Real counterparts for the API tests: the shared HTTPS API server with a throwaway CA, microsocks,
// tinyproxy, plus small servers of our own (scripted SOCKS replies, raw HTTP answers). Every process is
// started on a port the system picked (or a free one found first) and ended by its process id.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::api::testing {

using qv::testing::ReadFile;
using qv::testing::ScopedEnv;
using qv::testing::TempDir;

// The folder of the test peers (api_server.py, gen_certs.sh, tinyproxy_start.sh): tests/peers of the
// source tree, or QV_PEERS_DIR.
inline std::string PeersDir() {
  if (const char* dir = ::getenv("QV_PEERS_DIR"); dir != nullptr && *dir != '\0') return dir;
  const char* src = ::getenv("QV_SOURCE_DIR");
  const std::filesystem::path peers = std::filesystem::path(src == nullptr ? "." : src) / "tests" / "peers";
  if (!std::filesystem::exists(peers / "api_server.py")) throw std::runtime_error("no test peers in " + peers.string());
  return std::filesystem::canonical(peers).string();
}

inline std::string SourceDir() {
  const char* src = ::getenv("QV_SOURCE_DIR");
  return src == nullptr ? "." : src;
}

// A child process ended by its pid (SIGTERM, then reaped).
class Child {
 public:
  Child() = default;
  // Runs argv[0] found on PATH; with `read_stdout` its standard output is a pipe readable by ReadLine.
  Child(const std::vector<std::string>& argv, bool read_stdout,
        const std::string& stderr_file = "/dev/null") {
    int fds[2] = {-1, -1};
    if (read_stdout && ::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      if (read_stdout) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
      }
      const int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (err >= 0) ::dup2(err, 2);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (read_stdout) {
      ::close(fds[1]);
      out_ = fds[0];
    }
  }
  ~Child() { Stop(); }
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), out_(std::exchange(o.out_, -1)) {}
  Child& operator=(Child&& o) noexcept {
    Stop();
    pid_ = std::exchange(o.pid_, -1);
    out_ = std::exchange(o.out_, -1);
    return *this;
  }

  // One line of the child's standard output (blocking); empty at its end.
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  pid_t pid() const { return pid_; }

  void Stop() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// A loopback port nobody listens on at the moment of the call.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Waits (at most 10 s) until a daemon that announces nothing accepts connections on the port.
inline void WaitForPort(int port) {
  for (int i = 0; i < 1000; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) return;
    ::poll(nullptr, 0, 10);
  }
  throw std::runtime_error("nothing listens on port " + std::to_string(port));
}

// A throwaway CA and a server certificate for localhost / 127.0.0.1 (gen_certs.sh), made once.
struct Certs {
  TempDir dir;
  std::string ca;
  std::string cert;
  std::string key;
  Certs() {
    const std::string cmd = PeersDir() + "/gen_certs.sh " + dir.path() + " > /dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("gen_certs.sh failed");
    ca = dir.path() + "/ca.pem";
    cert = dir.path() + "/server.pem";
    key = dir.path() + "/server.key";
  }
  static const Certs& Get() {
    static const Certs certs;
    return certs;
  }
};

// The shared API server over HTTPS (or HTTP without certificates), logging every request.
class ApiServer {
 public:
  explicit ApiServer(bool tls = true) {
    log_ = dir_.path() + "/requests.jsonl";
    routes_ = dir_.Write("routes.json", "{}");
    std::vector<std::string> argv = {
        "python3", SourceDir() + "/tests/api/api_server_launch.py", PeersDir(), "--log", log_, "--routes",
        routes_};
    if (tls) {
      const Certs& c = Certs::Get();
      argv.insert(argv.end(), {"--cert", c.cert, "--key", c.key});
    }
    child_ = Child(argv, true, dir_.path() + "/server.err");
    const std::string line = child_.ReadLine();
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("api_server.py did not start: '" + line + "'");
    port_ = std::stoi(line.substr(5));
    tls_ = tls;
  }

  int port() const { return port_; }
  // The API base URL of this server.
  std::string url(const std::string& host = "localhost") const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
  }
  // Answers for "METHOD /path" or "/path": {"status": N, "body": JSON, "headers": {...}}.
  void Routes(const nlohmann::json& routes) const { dir_.Write("routes.json", routes.dump()); }

  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  TempDir dir_;
  std::string log_;
  std::string routes_;
  Child child_;
  int port_ = 0;
  bool tls_ = true;
};

// microsocks on a free loopback port, with optional user and password; its log names every relay.
class Microsocks {
 public:
  explicit Microsocks(const std::string& user = "", const std::string& password = "") {
    port_ = FreePort();
    log_ = dir_.path() + "/socks.log";
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
    child_ = Child(argv, false, log_);
    WaitForPort(port_);
  }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return ReadFile(log_); }

 private:
  TempDir dir_;
  std::string log_;
  int port_ = 0;
  Child child_;
};

// tinyproxy (daemonized by its start script) on a free loopback port; ended by the pid it writes.
class Tinyproxy {
 public:
  Tinyproxy() {
    port_ = FreePort();
    const std::string cmd = PeersDir() + "/tinyproxy_start.sh " + dir_.path() + " " + std::to_string(port_);
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("tinyproxy_start.sh failed");
    WaitForPort(port_);
  }
  ~Tinyproxy() {
    const std::string pid = ReadFile(dir_.path() + "/tinyproxy.pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return ReadFile(dir_.path() + "/tinyproxy.log"); }

 private:
  TempDir dir_;
  int port_ = 0;
};

// A loopback TCP server of our own: each accepted connection is given to `serve` on its own thread.
// Connections still open are shut down when the server ends.
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("RawServer: cannot listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { run(); });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (std::thread& t : workers_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

 private:
  void run() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++accepted_;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] { serve_(c); });
    }
  }

  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> conns_;  // guarded by mu_
  std::vector<std::thread> workers_;
};

// Reads exactly n bytes (empty on EOF or error).
inline std::string ReadExactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) return {};
    got += static_cast<std::size_t>(r);
  }
  return out;
}

// Reads one HTTP request head (up to the empty line).
inline std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (head.size() < 65536 && ::recv(fd, &c, 1, 0) == 1) {
    head.push_back(c);
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  return head;
}

inline void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

using qv::testing::LogCapture;

}  // namespace qv::api::testing
