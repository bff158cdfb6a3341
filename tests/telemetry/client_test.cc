/*
 * Tests NewClient and the clients it returns. The network and address select one of three clients:
 * a connectionless UDP client, a unix stream client, or a dummy client that records its writes.
 * The unix client connects at its first write and again after Reset or a failed write. Unsupported
 * networks and malformed addresses fail at creation. Receivers from telemetry_peers stand at the
 * other end to see datagrams, connections and stalls.
 */
#include "telemetry/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "telemetry_peers.h"

namespace qv::telemetry {
namespace {

using testing::TempDir;
using testing::UdpReceiver;
using testing::UnixStreamReceiver;

std::span<const std::uint8_t> bytes(std::string_view s) {
  // Views the string's bytes in place, so the span is valid only while the string lives.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::unique_ptr<Client> mustClient(std::string_view network, std::string_view address) {
  auto made = NewClient(network, address);
  EXPECT_TRUE(made.ok()) << made.err.Message();
  return std::move(made.value);
}

TEST(ClientTest, NetworkAndAddressChooseTheLink) {
  struct Case {
    std::string network, address;
    bool ok;
    bool packet;
    std::string addr;  // Addr(), or the error text
  } cases[] = {
      {"auto", "/var/run/agg.sock", true, false, "/var/run/agg.sock"},
      {"auto", "127.0.0.1:8125", true, true, "127.0.0.1:8125"},
      {"auto", "[::1]:8125", true, true, "[::1]:8125"},
      {"udp4", "127.0.0.1:9", true, true, "127.0.0.1:9"},
      {"unix", "relative.sock", true, false, "relative.sock"},
      {"auto", "STA_test_dummy", true, true, "dummy"},
      {"tcp", "STA_test_dummy", true, true, "dummy"},
      {"tcp", "127.0.0.1:8125", false, false, "unsupported network type: tcp"},
      {"auto", "127.0.0.1", false, false, "address 127.0.0.1: missing port in address"},
      {"auto", "::1:80", false, false, "address ::1:80: too many colons in address"},
      {"udp6", "127.0.0.1:80", false, false, ""},  // no IPv6 address for an IPv4 literal
  };
  // The dummy address wins over the network, even "tcp", which otherwise fails; a failing case
  // with an empty addr skips the text check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    auto made = NewClient(c.network, c.address);
    ASSERT_EQ(made.ok(), c.ok) << made.err.Message();
    if (!c.ok) {
      if (!c.addr.empty()) {
        EXPECT_EQ(made.err.Message(), c.addr);
      }
      continue;
    }
    EXPECT_EQ(made.value->IsPacketOriented(), c.packet);
    EXPECT_EQ(made.value->Addr(), c.addr);
  }
}

TEST(ClientTest, UdpWritesOneDatagramPerBufferAndAnEmptyOneAsAProbe) {
  UdpReceiver rx;
  auto c = mustClient("auto", rx.Address());
  auto r = c->Write(bytes("hello"));
  EXPECT_TRUE(r.ok());
  // A UDP write reports the byte count of its datagram.
  EXPECT_EQ(r.value, 5u);
  EXPECT_EQ(rx.Next(), "hello");
  r = c->Write({});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(rx.Next(), "");  // an empty datagram arrives as one
  c->Reset();                // nothing to drop: the socket stays
  EXPECT_TRUE(c->Write(bytes("again")).ok());
  EXPECT_EQ(rx.Next(), "again");
  EXPECT_TRUE(c->Close().IsNil());
  // After Close even a UDP write fails.
  EXPECT_FALSE(c->Write(bytes("late")).ok());
}

TEST(ClientTest, UdpProbeSucceedsWithoutAReceiver) {
  std::string address;
  {
    UdpReceiver gone;
    address = gone.Address();
  }
  auto c = mustClient("udp", address);
  // UDP has no connection to refuse, so an empty probe succeeds with nobody listening and cannot
  // reveal a missing receiver.
  EXPECT_TRUE(c->Write({}).ok());
}

TEST(ClientTest, UnixConnectsAtTheFirstWriteAndAgainAfterReset) {
  TempDir dir;
  const std::string path = dir.Path("agg.sock");
  auto c = mustClient("auto", path);

  auto r = c->Write(bytes("x"));  // nobody listens yet
  // Creation succeeded without a listener; the failure shows only at this write.
  EXPECT_EQ(r.err.Message(), "UnixClient.Write: cannot connect");

  UnixStreamReceiver rx(path);
  EXPECT_FALSE(rx.Pending());  // creating the client and failing left no connection
  r = c->Write({});            // the probe: connect only
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.value, 0u);
  ASSERT_TRUE(rx.Accept());

  c->Reset();
  EXPECT_FALSE(rx.Pending());
  // The first two bytes give the length 16 and the next two a count of 0, so the receiver decodes
  // a packet without points.
  std::string packet = std::string("\x00\x10\x00\x00", 4) + std::string(12, '\0');  // an empty packet
  r = c->Write(bytes(packet));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.value, packet.size());
  ASSERT_TRUE(rx.Accept());  // a new connection
  auto got = rx.NextPacket();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->points.empty());

  EXPECT_TRUE(c->Close().IsNil());
  // After Close the client reports "<nil>" as its address.
  EXPECT_EQ(c->Addr(), "<nil>");
  EXPECT_EQ(c->Write(bytes("x")).err.Message(), "UnixClient.Write: closed");
}

TEST(ClientTest, UnixWriteToAVanishedPeerFailsAndTheNextWriteReconnects) {
  TempDir dir;
  const std::string path = dir.Path("agg.sock");
  UnixStreamReceiver rx(path);
  auto c = mustClient("unix", path);
  ASSERT_TRUE(c->Write(bytes("first")).ok());
  ASSERT_TRUE(rx.Accept());

  rx.CloseConnection();
  // With the server side closed this write fails, and the error names the socket path.
  auto r = c->Write(bytes("second"));
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.err.Message().find("write unix ->" + path), std::string::npos) << r.err.Message();

  EXPECT_TRUE(c->Write(bytes("third")).ok());  // the failed connection was dropped: a new one is made
  EXPECT_TRUE(rx.Accept());
}

// An aggregator that stopped taking connections or stopped reading: a connect or a send gives up after
// a second, and the client then fails writes at once instead of stalling on every one.
TEST(ClientTest, UnixStallsAreBoundedAndNotRepeatedAtOnce) {
  for (const bool accepts : {false, true}) {
    SCOPED_TRACE(accepts ? "accepted, never read" : "never accepted");
    TempDir dir;
    const std::string path = dir.Path("agg.sock");
    // A raw listener with a backlog of 0 lets the test decide whether connections are queued or
    // accepted.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    auto filler = mustClient("unix", path);  // takes the one place in the listen queue
    ASSERT_TRUE(filler->Write({}).ok());
    int conn = -1;
    // In the accepting round the filler's connection is taken by accept4, and its data is never
    // read.
    if (accepts) conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);

    auto c = mustClient("unix", path);
    const std::string big(1 << 20, 'x');  // more than a socket buffer holds
    // In the never-accepted round a single byte is enough, since the stall there is in connecting.
    Result<std::size_t> r = c->Write(bytes(accepts ? big : "x"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.Message(), accepts ? "write unix ->" + path + ": the aggregator took nothing for 1s"
                                       : "UnixClient.Write: cannot connect");
    // The stalled attempt is remembered, so this write fails with its own message instead of
    // waiting again.
    EXPECT_EQ(c->Write(bytes("x")).err.Message(),
              "UnixClient.Write: cannot connect: the last attempt stalled");
    if (conn >= 0) ::close(conn);
    ::close(listener);
  }
}

TEST(ClientTest, UnixPathTooLongForASocketCannotConnect) {
  // 201 bytes exceed what sockaddr_un's sun_path holds, yet NewClient accepts the address; only
  // the connect at the first write fails.
  auto c = mustClient("unix", "/" + std::string(200, 'p'));
  EXPECT_EQ(c->Write(bytes("x")).err.Message(), "UnixClient.Write: cannot connect");
}

TEST(ClientTest, DummyRecordsEveryWriteEndedByALineFeedAndIsClearedByANewDummy) {
  auto a = mustClient("auto", "STA_test_dummy");
  EXPECT_TRUE(a->Write(bytes("one")).ok());
  EXPECT_TRUE(a->Write(bytes("two\n")).ok());
  EXPECT_TRUE(a->Write({}).ok());
  // A line feed is added only to writes that lack one: "two\n" keeps its own, and the empty write
  // records a bare line feed.
  EXPECT_EQ(DummyRecord(), "one\ntwo\n\n");
  a->Reset();
  EXPECT_TRUE(a->Close().IsNil());
  // The record is shared by dummy clients: creating b empties what a recorded.
  auto b = mustClient("udp", "STA_test_dummy");
  EXPECT_EQ(DummyRecord(), "");
}

}  // namespace
}  // namespace qv::telemetry
