/*
 * Drives NewPacketAllocless with frames made by FrameBuilder and checks the status it returns and
 * the TcpPacket fields it fills. The table test writes each frame with PcapWriter, reads it back
 * through libpcap with ReadAll and decodes the header and bytes libpcap returns, so captured and
 * wire lengths come from a real record. The other tests build pcap_pkthdr values directly or write
 * a pcapng file by hand. Besides decoding for each link type, they cover short buffers, the
 * packing of address words, timestamp normalisation and saturation, endpoint text, payload copying
 * with Save and the status names.
 */
#include "capture/tcp_packet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_files.h"
#include "capture/pcap_writer.h"

namespace qv::capture {
namespace {

using testing::At;
using testing::ReadAll;
using testing::ScratchDir;
using S = PktDecodeStatus;

// Copies a byte span into a string so payloads can be compared with literals.
std::string text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// What a decoded record must hold (beyond the defaults of FrameBuilder: seq 1, ack 1, ACK).
struct Want {
  // Endpoint texts as GetSrc and GetDst return them: address and port, with IPv6 addresses in
  // brackets.
  std::string src;
  std::string dst;
  // Bytes of the IP header plus the TCP header, link header excluded. A 24-byte IPv4 header and a
  // TCP header with 12 option bytes give 24 + 20 + 12 = 56.
  std::uint16_t headerLen;
  std::string payload;
  bool ipv4 = true;
  std::uint32_t seq = 1;
  std::uint32_t ack = 1;
  std::uint16_t flags = kTcpAck;
};

struct Case {
  std::string name;
  // Link type the file is written with, which the decoder is then given.
  int linkType;
  FrameBuilder frame;
  // Expected status, compared through ToString so a mismatch prints names.
  S want;
  // Checked only when the decode returns kOk.
  std::optional<Want> fields = std::nullopt;
  std::optional<std::uint32_t> caplen = std::nullopt;  // cut by the snapshot length (wire length kept)
  std::optional<std::uint32_t> cut = std::nullopt;     // frame ends here on the wire too
  int wireShorter = 0;                                 // wire length = frame length - this
};

// Starting frames for the cases; v6 replaces the default IPv4 addresses with IPv6 ones on
// Ethernet.
FrameBuilder eth() { return FrameBuilder().Ethernet(); }
FrameBuilder sll() { return FrameBuilder().Cooked(); }
FrameBuilder v6() { return FrameBuilder().Ethernet().Ipv6("2001:db8::1", "::1"); }

// Fields of an unchanged default frame. 40 is a 20-byte IPv4 header plus a 20-byte TCP header; the
// IPv6 header is 40 bytes, which gives 60.
const Want kDefault4{"10.0.0.1:40000", "10.0.0.2:9200", 40, ""};
const Want kDefault6{"[2001:db8::1]:40000", "[::1]:9200", 60, "", false};

// Each case names a link type, a frame and the status NewPacketAllocless must return. Some also
// give decoded fields and the way the record's lengths are written.
std::vector<Case> cases() {
  constexpr int kEth = kLinkTypeEthernet;
  constexpr int kSll = kLinkTypeLinuxSll;
  constexpr int kNull = kLinkTypeNull;
  // Groups run by link type, then lengths, then frames that end early. Among the wireShorter
  // cases, a captured length 16 bytes above the wire length decodes on a cooked capture, while 15
  // or 17 over, or 16 over on Ethernet, give kLong.
  std::vector<Case> c = {
      // Ethernet, IPv4.
      {"syn", kEth,
       eth().Ipv4("192.168.0.7", "10.1.2.3").Tcp(8034, 9200).Flags(kTcpSyn).Seq(0xfffffff0).Ack(0), S::kOk,
       Want{"192.168.0.7:8034", "10.1.2.3:9200", 40, "", true, 0xfffffff0, 0, kTcpSyn}},
      {"options and payload", kEth,
       eth().IpHeaderLen(24).TcpOptions(12).Flags(kTcpPsh | kTcpAck).Payload("GET /_search"), S::kOk,
       Want{"10.0.0.1:40000", "10.0.0.2:9200", 56, "GET /_search", true, 1, 1, kTcpPsh | kTcpAck}},
      {"all nine flags", kEth, eth().Flags(0x1ff), S::kOk,
       Want{"10.0.0.1:40000", "10.0.0.2:9200", 40, "", true, 1, 1, 0x1ff}},
      {"two 802.1Q tags", kEth, eth().Vlan(10).Vlan(20).Payload("x"), S::kOk,
       Want{"10.0.0.1:40000", "10.0.0.2:9200", 40, "x"}},
      {"802.1ad and 0x9100 tags", kEth, eth().Vlan(1, 0x88A8).Vlan(2, 0x9100).Vlan(3), S::kOk, kDefault4},
      {"type zero is IPv4 at 16", kEth, eth().EtherType(0).Payload("abc"), S::kOk,
       Want{"10.0.0.1:40000", "10.0.0.2:9200", 40, "abc"}},
      {"type zero without IPv4 at 16", kEth, v6().EtherType(0), S::kInvIp4},
      {"padding of a 60-byte frame is no payload", kEth, eth().PadTo(60), S::kOk, kDefault4},
      {"bytes behind the IP packet are no payload", kEth, eth().Payload("abc").Trailer(7), S::kOk,
       Want{"10.0.0.1:40000", "10.0.0.2:9200", 40, "abc"}},
      {"arp type", kEth, eth().EtherType(0x0806), S::kEth},
      {"unknown tag protocol on Ethernet", kEth, eth().Vlan(5, 0x1234), S::kEth},
      {"ip version 5", kEth, eth().IpVersion(5), S::kInvIp4},
      {"ip header length 16", kEth, eth().IpHeaderLen(16), S::kInvIp4},
      {"udp", kEth, eth().Udp(5000, 53).Payload("q"), S::kInvIp4},
      {"tcp data offset 4", kEth, eth().TcpDataOffset(4), S::kInvTcp4},
      {"total length 39", kEth, eth().IpLength(39), S::kInv4},
      {"total length past the frame", kEth, eth().Payload("abc").IpLength(44), S::kInv4},
      // Ethernet, IPv6.
      {"ipv6", kEth, v6().Payload("hello"), S::kOk,
       Want{"[2001:db8::1]:40000", "[::1]:9200", 60, "hello", false}},
      {"ipv6 behind a tag, padded", kEth, v6().Vlan(7).Trailer(10), S::kOk, kDefault6},
      {"ipv6 tcp options", kEth, v6().TcpOptions(20), S::kOk,
       Want{"[2001:db8::1]:40000", "[::1]:9200", 80, "", false}},
      {"ipv6 hop-by-hop", kEth, v6().Ipv6HopByHop(), S::kInvIp6},
      {"ipv6 version 4 nibble", kEth, v6().IpVersion(4), S::kInvIp6},
      {"ipv6 udp", kEth, v6().Udp(1, 2), S::kInvIp6},
      {"ipv6 tcp data offset 4", kEth, v6().TcpDataOffset(4), S::kInvTcp6},
      {"ipv6 payload length 19", kEth, v6().IpLength(19), S::kInv6},
      {"ipv6 payload length past the frame", kEth, v6().Payload("ab").IpLength(30), S::kInv6},
      // Linux cooked capture.
      {"sll ipv4", kSll, sll().Payload("p"), S::kOk, Want{"10.0.0.1:40000", "10.0.0.2:9200", 40, "p"}},
      {"sll ipv6", kSll, sll().Ipv6("2001:db8::1", "::1"), S::kOk, kDefault6},
      {"sll vlan", kSll, sll().Vlan(7).Vlan(8, 0x88A8), S::kOk, kDefault4},
      {"sll unknown tag before ipv4", kSll, sll().Vlan(5, 0x1234), S::kOk, kDefault4},
      {"sll unknown tag before arp", kSll, sll().Vlan(5, 0x1234).EtherType(0x0806), S::kSll},
      {"sll arp", kSll, sll().EtherType(0x0806), S::kSll},
      {"sll captured = wire + 16", kSll, sll().Payload("abc"), S::kOk,
       Want{"10.0.0.1:40000", "10.0.0.2:9200", 40, "abc"}, std::nullopt, std::nullopt, 16},
      {"sll captured = wire + 15", kSll, sll(), S::kLong, std::nullopt, std::nullopt, std::nullopt, 15},
      {"sll captured = wire + 17", kSll, sll(), S::kLong, std::nullopt, std::nullopt, std::nullopt, 17},
      {"ethernet captured = wire + 16", kEth, eth(), S::kLong, std::nullopt, std::nullopt, std::nullopt, 16},
      // BSD loopback.
      {"null ipv4", kNull, FrameBuilder().Null(), S::kOk, kDefault4},
      {"null family 24", kNull, FrameBuilder().Null(24).Ipv6("2001:db8::1", "::1"), S::kOk, kDefault6},
      {"null family 28", kNull, FrameBuilder().Null(28).Ipv6("2001:db8::1", "::1"), S::kOk, kDefault6},
      {"null family 30", kNull, FrameBuilder().Null(30).Ipv6("2001:db8::1", "::1"), S::kOk, kDefault6},
      {"null family 7", kNull, FrameBuilder().Null(7), S::kBsd},
      {"user link type", 147, FrameBuilder().NoLink(), S::kUnkDlt},
      // Lengths.
      {"96 of 1514 captured", kEth, eth().Payload(std::string(1460, 'x')), S::kShort, std::nullopt, 96},
      {"cut by snaplen inside the ethernet header", kEth, eth(), S::kShort, std::nullopt, 10},
      {"sll cut by snaplen", kSll, sll().Payload("abcdef"), S::kShort, std::nullopt, 30},
      // Frames that end, on the wire too, before the bytes their headers announce.
      {"ends inside the ethernet header", kEth, eth(), S::kEth, std::nullopt, std::nullopt, 13},
      {"ends inside the second tag", kEth, eth().Vlan(1).Vlan(2), S::kEth, std::nullopt, std::nullopt, 19},
      {"ends inside the ipv4 header", kEth, eth(), S::kInvIp4, std::nullopt, std::nullopt, 30},
      {"ipv4 options past the end", kEth, eth().IpHeaderLen(60), S::kInvIp4, std::nullopt, std::nullopt, 54},
      {"ends inside the tcp header", kEth, eth(), S::kInvTcp4, std::nullopt, std::nullopt, 50},
      {"tcp options past the end", kEth, eth().TcpDataOffset(15), S::kInvTcp4},
      {"ends inside the ipv6 header", kEth, v6(), S::kInvIp6, std::nullopt, std::nullopt, 40},
      {"ends inside the tcp header over ipv6", kEth, v6(), S::kInvTcp6, std::nullopt, std::nullopt, 60},
      {"ipv6 tcp options past the end", kEth, v6().TcpDataOffset(15), S::kInvTcp6},
      {"ends inside the cooked header", kSll, sll(), S::kSll, std::nullopt, std::nullopt, 15},
      {"ends inside an unknown cooked tag", kSll, sll().Vlan(5, 0x1234), S::kSll, std::nullopt, std::nullopt,
       19},
      {"ends inside the loopback header", kNull, FrameBuilder().Null(), S::kBsd, std::nullopt, std::nullopt,
       3},
      {"type zero ends before the ip header", kEth, eth().EtherType(0), S::kInvIp4, std::nullopt,
       std::nullopt, 15},
  };
  return c;
}

// Every case goes through a capture file written by our writer and read back by libpcap.
TEST(NewPacketAllocless, DecodesCapturesOfEveryKind) {
  ScratchDir dir;
  int n = 0;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file, numbered by its place in the table.
    const std::string path = dir.File("case" + std::to_string(n++) + ".pcap");
    const std::vector<std::uint8_t> frame = c.frame.Build();
    {
      PcapWriter w(path, c.linkType);
      ASSERT_FALSE(w.Status()) << w.Status().Message();
      Error err;
      if (c.cut) {
        // The record holds only the first cut bytes and gives the same wire length, so the frame
        // really ends there.
        err = w.WriteRecord(std::span(frame).first(*c.cut), At(1700000000, 250), *c.cut);
      } else if (c.wireShorter != 0) {
        // Every byte is stored but the wire length is reduced by wireShorter, so the captured
        // length exceeds the wire length.
        err = w.WriteRecord(frame, At(1700000000, 250),
                            static_cast<std::uint32_t>(frame.size() - c.wireShorter));
      } else {
        // With no caplen the whole frame is stored. With one, Write keeps the first caplen bytes
        // and the full wire length.
        err = w.Write(frame, At(1700000000, 250), c.caplen);
      }
      ASSERT_FALSE(err) << err.Message();
    }
    int linkType = -1;
    std::vector<testing::ReadFrame> frames = ReadAll(path, &linkType);
    // One record written, one read back, under the same link type.
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(linkType, c.linkType);

    TcpPacket p;
    // Both flags start true so the checks below prove that the decoder resets them.
    p.IsRequest = true;
    p.Saved = true;
    // The decoder reads straight from libpcap's buffer and fills p in place.
    const S got = NewPacketAllocless(frames[0].header, frames[0].bytes.data(), linkType, p);
    EXPECT_EQ(ToString(got), ToString(c.want));
    if (got != S::kOk || !c.fields) continue;
    const Want& w = *c.fields;
    EXPECT_EQ(p.GetSrc(), w.src);
    EXPECT_EQ(p.GetDst(), w.dst);
    EXPECT_EQ(p.HeaderLen, w.headerLen);
    EXPECT_EQ(text(p.Payload), w.payload);
    EXPECT_EQ(p.IsIPv4, w.ipv4);
    EXPECT_EQ(p.Seq, w.seq);
    EXPECT_EQ(p.AckSeq, w.ack);
    EXPECT_EQ(p.Flags, w.flags);
    EXPECT_FALSE(p.IsRequest);
    EXPECT_FALSE(p.Saved);
    // The timestamp comes from the record header.
    EXPECT_EQ(p.Timestamp, At(1700000000, 250));
    // The payload view lies inside the captured bytes.
    const auto* begin = frames[0].bytes.data();
    EXPECT_GE(p.Payload.data(), begin);
    EXPECT_LE(p.Payload.data() + p.Payload.size(), begin + frames[0].bytes.size());
  }
}

// A record header with the given lengths and a zero timestamp.
pcap_pkthdr headerOf(std::size_t caplen, std::size_t len) {
  pcap_pkthdr h{};
  h.caplen = static_cast<bpf_u_int32>(caplen);
  h.len = static_cast<bpf_u_int32>(len);
  return h;
}

// Every prefix of a valid frame, presented as a complete frame of that length in a buffer of exactly
// that size, is rejected without a read past its end (AddressSanitizer watches the buffer bounds).
TEST(NewPacketAllocless, NeverReadsPastTheCapturedBytes) {
  const struct {
    int linkType;
    FrameBuilder frame;
  } frames[] = {
      {kLinkTypeEthernet, eth().Vlan(3).IpHeaderLen(28).TcpOptions(8).Payload("payload")},
      {kLinkTypeEthernet, v6().Vlan(1).Vlan(2).TcpOptions(4).Payload("six")},
      {kLinkTypeLinuxSll, sll().Vlan(9).Vlan(5, 0x1234).Payload("cooked")},
      {kLinkTypeNull, FrameBuilder().Null().Ipv6("::1", "::2").Payload("n")},
  };
  for (const auto& f : frames) {
    const std::vector<std::uint8_t> full = f.frame.Build();
    // Lengths run from 0 up to and including the full size. Caplen and len are both n, so the
    // decoder sees a complete but short frame.
    for (std::size_t n = 0; n <= full.size(); ++n) {
      SCOPED_TRACE(n);
      // A separate vector of exactly n bytes, so any read past its end falls outside the
      // allocation the sanitizer watches.
      std::vector<std::uint8_t> prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      TcpPacket p;
      const S got = NewPacketAllocless(headerOf(n, n), prefix.data(), f.linkType, p);
      EXPECT_EQ(got == S::kOk, n == full.size()) << ToString(got);
    }
  }
}

TEST(NewPacketAllocless, PacksAddressWordsInWireOrder) {
  TcpPacket p;
  std::vector<std::uint8_t> f = eth().Ipv4("10.1.2.3", "192.168.0.7").Build();
  ASSERT_EQ(NewPacketAllocless(headerOf(f.size(), f.size()), f.data(), kLinkTypeEthernet, p), S::kOk);
  EXPECT_EQ(p.SrcAddr0, 0x0302010au);
  EXPECT_EQ(p.DstAddr0, 0x0700a8c0u);
  EXPECT_EQ(p.SrcAddr1 | p.SrcAddr2 | p.SrcAddr3 | p.DstAddr1 | p.DstAddr2 | p.DstAddr3, 0u);

  // A record reused for IPv4 after IPv6 must not keep IPv6 words.
  std::vector<std::uint8_t> f6 = v6().Ipv6("2001:db8::1", "fe80::2").Build();
  ASSERT_EQ(NewPacketAllocless(headerOf(f6.size(), f6.size()), f6.data(), kLinkTypeEthernet, p), S::kOk);
  // 2001:db8::1 puts 20 01 0d b8 into word 0 and 00 00 00 01 into word 3, which reads 0x01000000.
  EXPECT_EQ(p.SrcAddr0, 0xb80d0120u);
  EXPECT_EQ(p.SrcAddr1, 0u);
  EXPECT_EQ(p.SrcAddr3, 0x01000000u);
  EXPECT_EQ(p.DstAddr0, 0x000080feu);
  EXPECT_EQ(p.DstAddr3, 0x02000000u);
  ASSERT_EQ(NewPacketAllocless(headerOf(f.size(), f.size()), f.data(), kLinkTypeEthernet, p), S::kOk);
  EXPECT_TRUE(p.IsIPv4);
  EXPECT_EQ(p.SrcAddr3 | p.DstAddr3, 0u);
}

TEST(NewPacketAllocless, NormalisesTheTimestamp) {
  std::vector<std::uint8_t> f = eth().Build();
  pcap_pkthdr h = headerOf(f.size(), f.size());
  h.ts.tv_sec = 100;
  h.ts.tv_usec = 2500000;  // more than a second of microseconds
  TcpPacket p;
  ASSERT_EQ(NewPacketAllocless(h, f.data(), kLinkTypeEthernet, p), S::kOk);
  // 2500000 microseconds carry 2 seconds: 100 s plus 2.5 s gives 102 s and 500000 µs.
  EXPECT_EQ(p.Timestamp, At(102, 500000));
}

// A pcapng file whose interface counts time in whole seconds (if_tsresol 10^0) and one packet stamped
// at the 64-bit limit of that unit.
std::vector<std::uint8_t> PcapngAtTimeLimit(const std::vector<std::uint8_t>& frame) {
  // Builds the file bytes with every field written least significant byte first.
  std::vector<std::uint8_t> out;
  auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto u32 = [&](std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  };
  u32(0x0A0D0D0A), u32(28), u32(0x1A2B3C4D), u16(1), u16(0), u32(0xffffffff), u32(0xffffffff), u32(28);
  u32(1), u32(32), u16(1 /* Ethernet */), u16(0), u32(65535);
  u16(9 /* if_tsresol */), u16(1), out.insert(out.end(), {0, 0, 0, 0});
  u16(0), u16(0), u32(32);
  // Packet data is padded to a multiple of 4 bytes: (54 + 3) & ~3 gives 56, and a size already a
  // multiple of 4 stays as it is.
  const std::uint32_t padded = (static_cast<std::uint32_t>(frame.size()) + 3) & ~3u;
  u32(6), u32(32 + padded), u32(0), u32(0x7fffffff), u32(0xffffffff);
  u32(static_cast<std::uint32_t>(frame.size())), u32(static_cast<std::uint32_t>(frame.size()));
  out.insert(out.end(), frame.begin(), frame.end());
  // Zero bytes fill the frame up to the padded size.
  out.resize(out.size() + (padded - frame.size()), 0);
  // The closing word repeats the 32 + padded block length written above.
  u32(32 + padded);
  return out;
}

// Checks that a stamp too large for PacketTime saturates instead of wrapping, at either end of its
// range.
TEST(NewPacketAllocless, AStampBeyondTheClockSaturates) {
  testing::ScratchDir dir;
  const std::string path = dir.File("limit.pcapng");
  {
    const std::vector<std::uint8_t> bytes = PcapngAtTimeLimit(eth().Build());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }
  const std::vector<testing::ReadFrame> frames = testing::ReadAll(path);
  ASSERT_EQ(frames.size(), 1u);
  // Proves that libpcap hands over a seconds value above 2^40 rather than rejecting the stamp.
  ASSERT_GT(frames[0].header.ts.tv_sec, std::int64_t{1} << 40) << "libpcap passes the huge stamp through";
  TcpPacket p;
  ASSERT_EQ(NewPacketAllocless(frames[0].header, frames[0].bytes.data(), kLinkTypeEthernet, p), S::kOk);
  // The stamp becomes the largest PacketTime rather than wrapping around.
  EXPECT_EQ(p.Timestamp, PacketTime::max());

  pcap_pkthdr h = frames[0].header;
  // The same magnitude with a negative sign saturates at the smallest value.
  h.ts.tv_sec = -h.ts.tv_sec;
  ASSERT_EQ(NewPacketAllocless(h, frames[0].bytes.data(), kLinkTypeEthernet, p), S::kOk);
  EXPECT_EQ(p.Timestamp, PacketTime::min());
}

// IPv6 text is lower case. The longest run of two or more zero groups becomes ::, the first such
// run when two are equal, a single zero group is kept, and an IPv4-mapped address ends in dotted
// form.
TEST(TcpPacket, EndpointText) {
  const struct {
    std::string addr;
    std::string want;
  } cases[] = {
      {"::1", "[::1]:9200"},
      {"::", "[::]:9200"},
      {"2001:db8::1", "[2001:db8::1]:9200"},
      {"2001:DB8:0:0:0:0:0:1", "[2001:db8::1]:9200"},
      {"2001:db8:0:1:1:1:1:1", "[2001:db8:0:1:1:1:1:1]:9200"},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "[2001:0:0:1::1]:9200"},           // the longest run
      {"2001:db8:0:0:1:0:0:1", "[2001:db8::1:0:0:1]:9200"},     // the first of equal runs
      {"fe80::", "[fe80::]:9200"},
      {"0:0:0:0:0:ffff:c000:0201", "[::ffff:192.0.2.1]:9200"},
      {"2001:db8:aaaa:bbbb:cccc:dddd:eeee:ff", "[2001:db8:aaaa:bbbb:cccc:dddd:eeee:ff]:9200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    // The same address is used for both ends, so GetSrc and GetDst must give the same text.
    std::vector<std::uint8_t> f = eth().Ipv6(c.addr, c.addr).Tcp(9200, 9200).Build();
    TcpPacket p;
    ASSERT_EQ(NewPacketAllocless(headerOf(f.size(), f.size()), f.data(), kLinkTypeEthernet, p), S::kOk);
    EXPECT_EQ(p.GetSrc(), c.want);
    EXPECT_EQ(p.GetDst(), c.want);
  }
  // IPv4 endpoints carry no brackets, and port 0 prints as 0.
  std::vector<std::uint8_t> f = eth().Ipv4("192.168.0.7", "255.0.0.1").Tcp(8034, 0).Build();
  TcpPacket p;
  ASSERT_EQ(NewPacketAllocless(headerOf(f.size(), f.size()), f.data(), kLinkTypeEthernet, p), S::kOk);
  EXPECT_EQ(p.GetSrc(), "192.168.0.7:8034");
  EXPECT_EQ(p.GetDst(), "255.0.0.1:0");
}

// Save gives the record its own copy of the payload, so the copy outlives the frame buffer. A
// second Save keeps the same copy, copies of the record share it, and saving an empty payload
// still sets Saved.
TEST(TcpPacket, SaveCopiesThePayloadOnce) {
  std::vector<std::uint8_t> f = eth().Payload("query").Build();
  TcpPacket p;
  ASSERT_EQ(NewPacketAllocless(headerOf(f.size(), f.size()), f.data(), kLinkTypeEthernet, p), S::kOk);
  // The copy still points into f, as p does, until Save is called.
  TcpPacket kept = p;
  kept.Save();
  EXPECT_TRUE(kept.Saved);
  const std::uint8_t* owned = kept.Payload.data();
  EXPECT_NE(owned, p.Payload.data());
  std::fill(f.begin(), f.end(), 0);  // the frame buffer is reused by the next frame
  EXPECT_EQ(text(kept.Payload), "query");

  kept.Save();  // already saved: no second copy
  EXPECT_EQ(kept.Payload.data(), owned);
  TcpPacket copy = kept;  // copies share the saved bytes, which outlive the original
  kept = TcpPacket();
  EXPECT_EQ(text(copy.Payload), "query");

  TcpPacket empty;
  empty.Save();
  EXPECT_TRUE(empty.Saved);
  EXPECT_TRUE(empty.Payload.empty());
}

TEST(PktDecodeStatus, Names) {
  // The index in this list equals the status code. Values outside the named codes, such as 14 and
  // 200, print as unknown.
  const char* names[] = {"ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
                         "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown"};
  for (int code = 0; code < kPktDecodeStatusCount; ++code) {
    EXPECT_EQ(ToString(static_cast<S>(code)), names[code]);
  }
  EXPECT_EQ(ToString(static_cast<S>(14)), "unknown");
  EXPECT_EQ(ToString(static_cast<S>(200)), "unknown");
  EXPECT_EQ(ToString(static_cast<S>(9)), "inv4");
}

}  // namespace
}  // namespace qv::capture
