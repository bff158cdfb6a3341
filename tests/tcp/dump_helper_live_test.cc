// The companion-fed sniffer with the real companion, run as a throwaway unprivileged user who holds
// nothing but the file capabilities of the companion's copy, capturing on every interface while a real
// client (curl) talks to an HTTP server on the loopback device. Needs root to make the user.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "companion_user.h"
#include "tcp/dump_helper.h"
#include "tcp/exe_permissions.h"
#include "tcp_test_support.h"
#include "waiting_log.h"

namespace qv::tcp {
namespace {

using namespace std::chrono_literals;
using testing::CompanionUser;
using testing::WaitingLog;

// A minimal HTTP/1.1 server on 127.0.0.1 (port chosen by the kernel): one answer per connection.
class TinyHttpServer {
 public:
  TinyHttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyHttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  static std::string Body(const std::string& path) { return "served " + path + "\n"; }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[2048];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const auto start = request.find(' ') + 1;
      const std::string body = Body(request.substr(start, request.find(' ', start) - start));
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

bool Curl(int port, const std::string& path) {
  return testing::Run("curl -sS --max-time 20 -o /dev/null http://127.0.0.1:" + std::to_string(port) + path);
}

// What the handlers were given, by direction, with a bounded wait.
class Seen {
 public:
  void Add(bool request, std::string bytes) {
    {
      std::lock_guard lock(mu_);
      (request ? requests_ : responses_).push_back(std::move(bytes));
    }
    cv_.notify_all();
  }
  // Waits until `n` requests and `n` responses were seen.
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n && responses_.size() >= n; });
  }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> Responses() const {
    std::lock_guard lock(mu_);
    return responses_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  std::vector<std::string> responses_;
};

class SeenHandler final : public TcpConnectionHandler {
 public:
  explicit SeenHandler(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  void OnClear() override {}
  void OnReset() override {}
  DecoderResponse OnRequest(capture::PacketTime, TcpReader* reader) override { return take(true, reader); }
  DecoderResponse OnResponse(capture::PacketTime, TcpReader* reader) override { return take(false, reader); }

 private:
  DecoderResponse take(bool request, TcpReader* reader) {
    if (reader == nullptr) return DecoderResponse::DecoderDone;
    std::string bytes;
    for (auto b = reader->ReadByte(); b.err.IsNil(); b = reader->ReadByte())
      bytes.push_back(static_cast<char>(b.value));
    if (!bytes.empty()) seen_->Add(request, std::move(bytes));
    return DecoderResponse::DecoderDone;
  }
  std::shared_ptr<Seen> seen_;
};

class CompanionLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making a user and giving capabilities need root";
    ASSERT_TRUE(user_.Ready()) << user_.Problem();
    ASSERT_GT(server_.Port(), 0);
  }

  // A companion-fed sniffer watching the server, running on its own task; the companion runs as the
  // user. Returns when the companion is capturing.
  void Start() {
    SnifferSettings s;
    s.handlerFactory = [seen = seen_] { return std::make_unique<SeenHandler>(seen); };
    auto made = NewTcpDumpHelper(user_.AsUserScript(), "127.0.0.1:" + std::to_string(server_.Port()), 4 << 20,
                                 65535, s, [i = interrupted_] { i->CloseOnce(); });
    ASSERT_FALSE(made.err) << made.err.Message();
    sniffer_ = made.value;
    ran_ = Go("sniffer.Run.helper", [s = sniffer_] { s->Run(100); });
    ASSERT_TRUE(logs_.WaitFor("qv-dump: listening on any, link-type LINUX_SLL (113)")) << logs_.All();
    pid_ = user_.CompanionPid();
    ASSERT_GT(pid_, 0);
  }

  // Three exchanges, each seen whole by the handlers.
  void ExpectExchangesSeen() {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Curl(server_.Port(), "/req-" + std::to_string(i)));
    ASSERT_TRUE(seen_->WaitFor(3, 30s))
        << seen_->Requests().size() << " requests, " << seen_->Responses().size() << " responses seen\n"
        << logs_.All();
    const std::vector<std::string> requests = seen_->Requests();
    const std::vector<std::string> responses = seen_->Responses();
    for (int i = 0; i < 3; ++i) {
      const std::string path = "/req-" + std::to_string(i);
      EXPECT_TRUE(requests[i].starts_with("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:")) << requests[i];
      EXPECT_TRUE(responses[i].starts_with("HTTP/1.1 200 OK\r\n")) << responses[i];
      EXPECT_TRUE(responses[i].ends_with(TinyHttpServer::Body(path))) << responses[i];
    }
  }

  CompanionUser user_;
  TinyHttpServer server_;
  WaitingLog logs_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<Signal> interrupted_ = MakeSignal();
  std::shared_ptr<TcpConnectionSniffer> sniffer_;
  std::shared_ptr<Signal> ran_;
  pid_t pid_ = 0;
};

TEST_F(CompanionLive, FollowsExchangesAndIsStoppedWhenTheSnifferEnds) {
  Start();
  // The companion runs as the user and gave its capabilities up once capturing.
  EXPECT_EQ(testing::ProcStatusField(pid_, "Uid:"), std::to_string(user_.Uid()));
  EXPECT_EQ(testing::ProcStatusField(pid_, "CapEff:"), "0000000000000000");
  EXPECT_EQ(testing::ProcStatusField(pid_, "CapPrm:"), "0000000000000000");
  ExpectExchangesSeen();

  // A stop request takes effect at the next frame the companion delivers.
  nukeAllSniffers();
  ASSERT_TRUE(Curl(server_.Port(), "/wake"));
  ASSERT_TRUE(ran_->WaitFor(30s)) << "the sniffer did not end\n" << logs_.All();
  EXPECT_TRUE(logs_.WaitFor("] sniffer exited, killing helper")) << logs_.All();
  // Stopped, or gone first because the sniffer closed its end of the stream (SIGPIPE): a clean end either
  // way.
  EXPECT_TRUE(logs_.WaitFor("qv-dump: stopped by signal ")) << logs_.All();
  EXPECT_TRUE(logs_.WaitFor("] qv-dump finished with exit code: <nil>")) << logs_.All();
  EXPECT_TRUE(interrupted_->WaitFor(10s));
  EXPECT_NE(::kill(pid_, 0), 0) << "the companion still runs";
}

TEST_F(CompanionLive, TheSnifferEndsWhenTheCompanionDies) {
  Start();
  ExpectExchangesSeen();
  ASSERT_EQ(::kill(pid_, SIGKILL), 0);
  ASSERT_TRUE(ran_->WaitFor(30s)) << "the sniffer did not end\n" << logs_.All();
  EXPECT_TRUE(logs_.WaitFor("] qv-dump finished with exit code: signal: killed")) << logs_.All();
  EXPECT_TRUE(interrupted_->WaitFor(10s));
}

TEST_F(CompanionLive, StrictCheckRefusesAWritableCompanion) {
  const std::string& path = user_.Companion();
  // Judged as the agent running as the user sees it: the copy is the user's own.
  EXPECT_TRUE(CheckExePermissions(path, true, user_.Uid()).IsNil());
  struct Case {
    mode_t mode;
    const char* text;
  };
  for (const Case& c : {Case{0570, "r-xrwx---"}, Case{0502, "r-x----w-"}, Case{0522, "r-x-w--w-"}}) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(CheckExePermissions(path, true, user_.Uid()).Message(),
              "File permissions for \"" + path + "\" are \"" + c.text + "\" and expected \"r-x------\"");
    EXPECT_FALSE(CheckExePermissions(path, false, user_.Uid()).IsNil()) << c.text;
  }
}

}  // namespace
}  // namespace qv::tcp
