// A live handle on the loopback interface: opened, filtered and read while the test makes traffic.
// Needs root (or CAP_NET_RAW).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/loopback_traffic.h"
#include "capture/pcap.h"

namespace qv::capture {
namespace {

using testing::BoundSocket;
using testing::Converse;

// Copies the payload bytes into a string so they can be compared with literals; an empty payload
// gives an empty string.
std::string text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// All options are set before Activate, since setters on an activated handle fail (see the offline
// setter test); returns null after recording a failure if creation or activation fails.
std::unique_ptr<Pcap> openLive(const std::string& device) {
  auto r = Pcap::Create(device);
  EXPECT_FALSE(r.err) << r.err.Message();
  if (r.err) return nullptr;
  std::unique_ptr<Pcap> h = std::move(r.value);
  // Snaplen 65535, a read timeout of 10 and a buffer of 4 << 20 = 4194304 bytes; snaplen and
  // timeout are read back after activation.
  EXPECT_FALSE(h->SetSnaplen(65535));
  EXPECT_FALSE(h->SetTimeout(10));
  EXPECT_FALSE(h->SetBufferSize(4 << 20));
  EXPECT_FALSE(h->SetPromisc(false));
  Error err = h->Activate();
  EXPECT_FALSE(err) << err.Message();
  if (err) return nullptr;
  EXPECT_EQ(h->Snaplen(), 65535);
  EXPECT_EQ(h->Timeout(), 10);
  return h;
}

// Collects copies of the segments a loop delivers, so that the test can wait for the ones it expects.
class Collector {
 public:
  // The copy is saved before it is kept because the allocation-free loop hands over one reused
  // record; copying and saving happen outside the lock to keep the loop thread's critical section
  // short. Returning false lets the loop go on.
  bool operator()(TcpPacket& p) {
    TcpPacket copy = p;
    copy.Save();
    std::lock_guard lock(mu_);
    if ((p.Flags & kTcpFin) != 0) ++fins_;
    packets_.push_back(std::move(copy));
    // Wakes WaitForFins, whose predicate re-reads the FIN count under the lock.
    cv_.notify_all();
    return false;
  }
  // Waits (bounded) until `n` FIN segments were delivered.
  bool WaitForFins(int n) {
    std::unique_lock lock(mu_);
    // The predicate covers FINs counted before the wait began and spurious wakeups; false means 20
    // seconds passed with fewer than n FINs.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return fins_ >= n; });
  }
  // Returns a copy taken under the lock, so the loop thread may keep appending while the caller
  // reads it.
  std::vector<TcpPacket> Packets() {
    std::lock_guard lock(mu_);
    return packets_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int fins_ = 0;
  std::vector<TcpPacket> packets_;
};

class LiveCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the effective user id is checked, so a non-root process holding CAP_NET_RAW is skipped
    // as well.
    if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  }
};

// Two UDP datagrams and one TCP conversation on kernel-chosen ports, captured on the loopback
// device while the loop runs on its own thread and is stopped with BreakLoop from the test thread.
TEST_F(LiveCapture, LoopbackConversationIsDecodedAndCounted) {
  BoundSocket listener(SOCK_STREAM, "127.0.0.1");
  BoundSocket udp(SOCK_DGRAM, "127.0.0.1");
  ASSERT_TRUE(listener.ok() && udp.ok());
  // The listener must be listening before Converse connects to it.
  ASSERT_EQ(listen(listener.fd(), 4), 0);

  std::unique_ptr<Pcap> h = openLive("lo");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Datalink(), kLinkTypeEthernet);
  // The UDP port is in the filter so that the datagrams reach the decoder and show up as decode
  // errors rather than as delivered segments.
  const std::string filter =
      "tcp port " + std::to_string(listener.port()) + " or udp port " + std::to_string(udp.port());
  auto installed = h->Setfilter(filter);
  ASSERT_FALSE(installed.err) << installed.err.Message();
  EXPECT_GT(installed.value, 0u);

  Collector collector;
  int delivered = 0;
  // Count 0 keeps the loop running until BreakLoop; delivered is written only on the loop thread
  // and read only after join.
  std::thread loop([&] {
    h->LoopWithCallbackAllocless(0, [&](TcpPacket& p) {
      ++delivered;
      return collector(p);
    });
  });

  const auto before = std::chrono::system_clock::now();
  BoundSocket sender(SOCK_DGRAM, "127.0.0.1");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(sendto(sender.fd(), "dgram", 5, 0, udp.addr(), udp.addrLen()), 5);
  }
  const std::uint16_t clientPort = Converse(listener, "GET /_cluster/health", "HTTP/1.1 200 OK");
  // Two FINs mean both sides closed, so every segment of the conversation up to the server's FIN
  // has been delivered.
  ASSERT_TRUE(collector.WaitForFins(2));
  const auto after = std::chrono::system_clock::now();

  // BreakLoop returns an Error that is false on success; the join must follow it or the loop
  // thread never ends.
  ASSERT_FALSE(h->BreakLoop());  // from another thread, with the loop waiting for traffic
  loop.join();

  const std::vector<TcpPacket> got = collector.Packets();
  ASSERT_GE(got.size(), 7u);  // handshake, two data segments and their acks, two FINs
  const std::string client = "127.0.0.1:" + std::to_string(clientPort);
  const std::string server = "127.0.0.1:" + std::to_string(listener.port());
  // The first delivered segment is the client's SYN, because the filter admits nothing earlier and
  // the UDP datagrams do not decode.
  EXPECT_EQ(got[0].GetSrc(), client);
  EXPECT_EQ(got[0].GetDst(), server);
  EXPECT_EQ(got[0].Flags & (kTcpSyn | kTcpAck), kTcpSyn);
  // HeaderLen counts IP and TCP headers: at least 20 + 20 = 40 for IPv4.
  EXPECT_GE(got[0].HeaderLen, 40);
  EXPECT_EQ(got[1].Flags & (kTcpSyn | kTcpAck), kTcpSyn | kTcpAck);
  // The SYN-ACK acknowledges the SYN's sequence number plus one.
  EXPECT_EQ(got[1].AckSeq, got[0].Seq + 1);
  int requests = 0, responses = 0;
  for (const TcpPacket& p : got) {
    EXPECT_TRUE(p.IsIPv4);
    // A second of slack either side of the wall-clock window absorbs clock granularity.
    EXPECT_GE(p.Timestamp, before - std::chrono::seconds(1));
    EXPECT_LE(p.Timestamp, after + std::chrono::seconds(1));
    if (text(p.Payload) == "GET /_cluster/health" && p.GetSrc() == client) ++requests;
    if (text(p.Payload) == "HTTP/1.1 200 OK" && p.GetSrc() == server) ++responses;
  }
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(responses, 1);

  auto stats = h->Getstats();
  ASSERT_FALSE(stats.err) << stats.err.Message();
  // Captured counts frames that passed the filter, so it exceeds the delivered segments by the two
  // undecodable datagrams, which are recorded under invip4.
  EXPECT_EQ(stats.value.Captured, static_cast<std::uint32_t>(delivered) + 2);
  EXPECT_EQ(stats.value.DecodeErr, (std::map<std::string, std::uint32_t>{{"invip4", 2}}));
  EXPECT_GE(stats.value.Received, stats.value.Captured);
  EXPECT_EQ(stats.value.ConnTracked, 0u);
  EXPECT_EQ(h->Filters(), std::vector<std::string>{filter});
}

// Uses the allocating loop and no BreakLoop: the consumer stops the loop by returning true at the
// first segment with a payload.
TEST_F(LiveCapture, Ipv6LoopbackAndTheConsumerEndingTheLoop) {
  BoundSocket listener(SOCK_STREAM, "::1");
  if (!listener.ok()) GTEST_SKIP() << "no IPv6 loopback address";
  ASSERT_EQ(listen(listener.fd(), 4), 0);
  std::unique_ptr<Pcap> h = openLive("lo");
  ASSERT_NE(h, nullptr);
  ASSERT_FALSE(h->Setfilter("ip6 and tcp port " + std::to_string(listener.port())).err);

  std::vector<TcpPacket> got;
  std::thread loop([&] {
    // The consumer asks to stop at the request; frames already being dispatched may still arrive.
    h->LoopWithCallback(0, [&](TcpPacket& p) {
      // Moving from the record is allowed here because the allocating loop gives records that own
      // their bytes.
      got.push_back(std::move(p));
      return !got.back().Payload.empty();
    });
  });
  const std::uint16_t clientPort = Converse(listener, "hello", "world");
  loop.join();  // ends by the consumer's request alone

  // At least the three handshake segments and the request.
  ASSERT_GE(got.size(), 4u);
  EXPECT_FALSE(got[0].IsIPv4);
  EXPECT_EQ(got[0].GetSrc(), "[::1]:" + std::to_string(clientPort));
  EXPECT_EQ(got[0].GetDst(), "[::1]:" + std::to_string(listener.port()));
  // For IPv6 the minimum is 40 + 20 = 60.
  EXPECT_GE(got[0].HeaderLen, 60);
  bool sawRequest = false;
  for (const TcpPacket& p : got) sawRequest = sawRequest || text(p.Payload) == "hello";
  EXPECT_TRUE(sawRequest);
}

// Only the link type is checked, so no traffic is needed.
TEST_F(LiveCapture, AnyDeviceUsesTheCookedLinkType) {
  std::unique_ptr<Pcap> h = openLive("any");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Datalink(), kLinkTypeLinuxSll);
}

}  // namespace
}  // namespace qv::capture
