/*
 * Checks the 64-bit endpoint keys that match captured TCP records against server bindings. An IPv4
 * key is the record's address word shifted above the 16-bit port. An IPv6 key puts a 48-bit fold
 * of the address there instead, and an IPv4-mapped binding keys like plain IPv4. The file also
 * checks connection state names and that capture sync mode names round-trip.
 */
#include "tcp/endpoint_key.h"

#include <gtest/gtest.h>

#include "capture/tcp_packet.h"
#include "tcp/connection_state.h"

namespace qv::tcp {
namespace {

TEST(EndpointKey, Ipv4KeysUseTheWireBytesOfWordZero) {
  auto server = TcpAddr::FromText("10.0.0.5", 9200);
  ASSERT_TRUE(server);
  capture::TcpPacket p;  // 10.0.0.9:40000 -> 10.0.0.5:9200
  p.SrcAddr0 = 10 | 0 << 8 | 0 << 16 | 9u << 24;
  p.DstAddr0 = 10 | 0 << 8 | 0 << 16 | 5u << 24;
  p.Source = 40000;
  p.Dest = 9200;
  EXPECT_EQ(DstKey(p), ServerKey(*server));
  EXPECT_EQ(SrcKey(p), (std::uint64_t{p.SrcAddr0} << 16) | 40000);

  auto mapped = TcpAddr::FromText("::ffff:10.0.0.5", 9200);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(ServerKey(*mapped), ServerKey(*server)) << "an IPv4-mapped binding watches the IPv4 endpoint";
}

TEST(EndpointKey, Ipv6AddressPartIsTheFoldedHash) {
  auto a = TcpAddr::FromText("2001:db8::1", 9200);
  ASSERT_TRUE(a);
  // The expected fold reads as the address's first four bytes followed by 00 01.
  EXPECT_EQ(ipv6hash48(std::span<const std::uint8_t, 16>(a->ip)), 0x20010db80001u);
  EXPECT_EQ(ServerKey(*a), endpointKey(0x20010db80001u, 9200));

  // Bytes 6..9 feed the sums of the two low bytes: a carry out of a byte is dropped.
  std::array<std::uint8_t, 16> b{};
  b[6] = 0xff;
  b[7] = 0x02;
  b[8] = 0x80;
  b[9] = 0x80;
  // The two low bytes expected here are 0xff+0x02 and 0x80+0x80, each kept modulo 256: 01 and 00.
  EXPECT_EQ(ipv6hash48(b), 0xff0280800100u);

  capture::TcpPacket p;  // the same address in record words
  p.IsIPv4 = false;
  // With IsIPv4 false the four words are read as an IPv6 address: word zero carries bytes 0..3 low
  // byte first, and the top byte of word three is byte 15.
  p.SrcAddr0 = 0x20 | 0x01 << 8 | 0x0d << 16 | 0xb8u << 24;
  p.SrcAddr3 = 0x01u << 24;
  p.Source = 9200;
  EXPECT_EQ(SrcKey(p), ServerKey(*a));
}

TEST(ConnectionState, NamesAndModes) {
  EXPECT_EQ(ConnectionStateName(ConnectionState::ConnOpenSyn), "open.syn");
  EXPECT_EQ(ConnectionStateName(ConnectionState::ConnCloseLru), "close.lru");
  EXPECT_EQ(ConnectionStateName(ConnectionState::ConnEncrypted), "encrypted");
  EXPECT_EQ(ConnectionStateName(static_cast<ConnectionState>(10)), "");
  for (auto m : {CapSyncMode::Sync, CapSyncMode::Async, CapSyncMode::Auto}) {
    EXPECT_EQ(ParseCapSyncMode(CapSyncModeName(m)), m);
  }
  // Parsing is case-sensitive: only the exact text CapSyncModeName produces is accepted.
  EXPECT_EQ(ParseCapSyncMode("AUTO"), std::nullopt);
}

}  // namespace
}  // namespace qv::tcp
