#include "api/socks5.h"

#include <gtest/gtest.h>

#include "api/net_setup.h"
#include "peers.h"

namespace qv::api {
namespace {

using testing::Microsocks;
using testing::RawServer;
using testing::ReadExactly;
using testing::SendAll;

// What a scripted SOCKS server answers at each step; the bytes it received are recorded.
struct Script {
  std::string greeting_reply = std::string("\x05\x00", 2);
  std::string auth_reply = std::string("\x01\x00", 2);
  std::string connect_reply = std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
};

class ScriptedSocks {
 public:
  explicit ScriptedSocks(Script script)
      : script_(std::move(script)), server_([this](int fd) { serve(fd); }) {}

  std::string addr() const { return server_.addr(); }
  std::string Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  // Reads n bytes of the client's message and records them.
  bool take(int fd, std::size_t n, std::string* out = nullptr) {
    std::string got = ReadExactly(fd, n);
    if (got.size() != n) return false;
    std::lock_guard lock(mu_);
    received_ += got;
    if (out != nullptr) *out = got;
    return true;
  }

  void serve(int fd) {
    std::string head;
    if (!take(fd, 2, &head) || !take(fd, static_cast<unsigned char>(head[1]))) return;
    SendAll(fd, script_.greeting_reply);
    if (script_.greeting_reply.size() < 2) {  // a proxy that stops answering mid-reply
      ::shutdown(fd, SHUT_WR);
      return;
    }
    if (script_.greeting_reply.size() == 2 && script_.greeting_reply[1] == 2) {
      std::string len;
      if (!take(fd, 2, &len) || !take(fd, static_cast<unsigned char>(len[1])) || !take(fd, 1, &len) ||
          !take(fd, static_cast<unsigned char>(len[0]))) {
        return;
      }
      SendAll(fd, script_.auth_reply);
    }
    std::string req;
    if (!take(fd, 4, &req)) return;
    std::size_t addr_len = req[3] == 1 ? 4 : req[3] == 4 ? 16 : 0;
    if (req[3] == 3) {
      std::string len;
      if (!take(fd, 1, &len)) return;
      addr_len = static_cast<unsigned char>(len[0]);
    }
    if (!take(fd, addr_len + 2)) return;
    SendAll(fd, script_.connect_reply);
    ::shutdown(fd, SHUT_WR);
  }

  Script script_;
  std::mutex mu_;
  std::string received_;  // guarded by mu_
  RawServer server_;
};

Result<Conn> dialVia(const std::string& proxy, std::optional<Auth> auth, const std::string& dest) {
  Socks5 socks(proxy, std::move(auth), Direct());
  return socks.Dial(nullptr, "tcp", dest);
}

TEST(Socks5Test, GreetingBytes) {
  {
    ScriptedSocks server({});
    ASSERT_TRUE(dialVia(server.addr(), std::nullopt, "192.0.2.7:443").ok());
    EXPECT_EQ(server.Received(), std::string("\x05\x01\x00"
                                             "\x05\x01\x00\x01\xc0\x00\x02\x07\x01\xbb",
                                             13));
  }
  {
    Script s;
    s.greeting_reply = std::string("\x05\x02", 2);
    ScriptedSocks server(s);
    ASSERT_TRUE(dialVia(server.addr(), Auth{"u", "p"}, "example.com:80").ok());
    EXPECT_EQ(server.Received(), std::string("\x05\x02\x00\x02"
                                             "\x01\x01u\x01p"
                                             "\x05\x01\x00\x03\x0b"
                                             "example.com\x00\x50",
                                             27));
  }
  {
    ScriptedSocks server({});
    ASSERT_TRUE(dialVia(server.addr(), std::nullopt, "[2001:db8::1]:8080").ok());
    const std::string got = server.Received();
    ASSERT_EQ(got.size(), 3u + 4 + 16 + 2);
    EXPECT_EQ(got.substr(3, 4), std::string("\x05\x01\x00\x04", 4));
    EXPECT_EQ(got.substr(23), "\x1f\x90");
  }
}

TEST(Socks5Test, FailureReplies) {
  const std::string ok_greeting("\x05\x00", 2);
  auto reply = [](std::string_view head, std::string_view rest = "") {
    return std::string(head) + std::string(rest);
  };
  struct Case {
    std::string greeting;
    std::string connect;
    std::string ending;  // after "proxy: SOCKS5 proxy at <addr>" or the I/O text, see `io`
    bool io;
    std::string eof = "unexpected EOF";  // the I/O failure: closed before the first byte or after some
  };
  std::vector<Case> cases;
  const char* reasons[] = {"general failure",       "connection forbidden",      "network unreachable",
                           "host unreachable",      "connection refused",        "TTL expired",
                           "command not supported", "address type not supported"};
  for (int code = 1; code <= 8; ++code) {
    cases.push_back({ok_greeting, reply(std::string("\x05") + char(code) + std::string("\x00\x01", 2)),
                     std::string(" failed to connect: ") + reasons[code - 1], false});
  }
  cases.push_back(
      {ok_greeting, reply(std::string("\x05\x2a\x00\x01", 4)), " failed to connect: unknown error", false});
  cases.push_back({std::string("\x04\x00", 2), "", " has unexpected version 4", false});
  cases.push_back({std::string("\x05\xff", 2), "", " requires authentication", false});
  cases.push_back({ok_greeting, std::string("\x05\x00\x00\x07", 4), "", false});  // unknown address type
  cases.push_back({ok_greeting, std::string("\x05\x00", 2),
                   "proxy: failed to read connect reply from SOCKS5 proxy at ", true});
  cases.push_back({ok_greeting, std::string("\x05\x00\x00\x03", 4),
                   "proxy: failed to read domain length from SOCKS5 proxy at ", true, "EOF"});
  cases.push_back({ok_greeting, std::string("\x05\x00\x00\x01\x7f\x00", 6),
                   "proxy: failed to read address from SOCKS5 proxy at ", true});
  cases.push_back({ok_greeting, std::string("\x05\x00\x00\x03\x01x\x00", 7),
                   "proxy: failed to read port from SOCKS5 proxy at ", true});
  cases.push_back({std::string("\x05", 1), "", "proxy: failed to read greeting from SOCKS5 proxy at ", true});

  for (const Case& c : cases) {
    Script s;
    s.greeting_reply = c.greeting;
    s.connect_reply = c.connect;
    ScriptedSocks server(s);
    const Result<Conn> r = dialVia(server.addr(), std::nullopt, "192.0.2.7:443");
    std::string want;
    if (c.io) {
      want = c.ending + server.addr() + ": " + c.eof;
    } else if (c.ending.empty()) {
      want = "proxy: got unknown address type 7 from SOCKS5 proxy at " + server.addr();
    } else {
      want = "proxy: SOCKS5 proxy at " + server.addr() + c.ending;
    }
    EXPECT_EQ(r.err.Message(), want);
    EXPECT_FALSE(r.value.Valid());
  }

  Script rejected;
  rejected.greeting_reply = std::string("\x05\x02", 2);
  rejected.auth_reply = std::string("\x01\x01", 2);
  ScriptedSocks server(rejected);
  EXPECT_EQ(dialVia(server.addr(), Auth{"u", "bad"}, "192.0.2.7:443").err.Message(),
            "proxy: SOCKS5 proxy at " + server.addr() + " rejected username/password");
}

TEST(Socks5Test, RequestChecksBeforeTheConnectRequest) {
  ScriptedSocks server({});
  const std::string long_name(300, 'a');
  EXPECT_EQ(dialVia(server.addr(), std::nullopt, long_name + ":80").err.Message(),
            "proxy: destination hostname too long: " + long_name);
  EXPECT_EQ(dialVia(server.addr(), std::nullopt, "host:http").err.Message(),
            "proxy: failed to parse port number: http");
  EXPECT_EQ(dialVia(server.addr(), std::nullopt, "host:70000").err.Message(),
            "proxy: port number out of range: 70000");
  Socks5 socks(server.addr(), std::nullopt, Direct());
  EXPECT_EQ(socks.Dial(nullptr, "udp", "host:53").err.Message(),
            "proxy: no support for SOCKS5 proxy connections of type udp");
  const std::string refused = dialVia("127.0.0.1:1", std::nullopt, "host:80").err.Message();
  EXPECT_EQ(refused, "dial tcp 127.0.0.1:1: connect: connection refused");
}

void expectEcho(Conn& conn) {
  const std::string ping = "ping through socks";
  ASSERT_TRUE(conn.Write(std::span(reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size())).IsNil());
  std::string back(ping.size(), '\0');
  ASSERT_TRUE(conn.ReadFull(std::span(reinterpret_cast<std::uint8_t*>(back.data()), back.size())).IsNil());
  EXPECT_EQ(back, ping);
}

TEST(Socks5Test, RelaysThroughMicrosocks) {
  RawServer echo([](int fd) {
    char buf[256];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
      SendAll(fd, std::string_view(buf, static_cast<std::size_t>(n)));
  });
  Microsocks open_proxy;
  Result<Conn> by_address = dialVia(open_proxy.addr(), std::nullopt, echo.addr());
  ASSERT_TRUE(by_address.ok()) << by_address.err.Message();
  expectEcho(by_address.value);
  Result<Conn> by_name = dialVia(open_proxy.addr(), std::nullopt, "localhost:" + std::to_string(echo.port()));
  ASSERT_TRUE(by_name.ok()) << by_name.err.Message();
  expectEcho(by_name.value);
  by_address.value.Close();
  by_name.value.Close();
  // The proxy was given the name, not an address resolved here.
  EXPECT_NE(open_proxy.Log().find("connected to localhost:" + std::to_string(echo.port())), std::string::npos)
      << open_proxy.Log();

  Microsocks guarded("alice", "s3cret");
  Result<Conn> with_password = dialVia(guarded.addr(), Auth{"alice", "s3cret"}, echo.addr());
  ASSERT_TRUE(with_password.ok()) << with_password.err.Message();
  expectEcho(with_password.value);
  EXPECT_EQ(dialVia(guarded.addr(), Auth{"alice", "wrong"}, echo.addr()).err.Message(),
            "proxy: SOCKS5 proxy at " + guarded.addr() + " rejected username/password");
  EXPECT_EQ(dialVia(guarded.addr(), std::nullopt, echo.addr()).err.Message(),
            "proxy: SOCKS5 proxy at " + guarded.addr() + " requires authentication");
}

}  // namespace
}  // namespace qv::api
