/*
 * Decodes one captured frame into a TcpPacket without allocating and renders its endpoints as
 * text. NewPacketAllocless first compares the captured length with the wire length. It then walks
 * the cooked, Ethernet or loopback header to find where the IP header starts. decodeIpv4 or
 * decodeIpv6 checks the IP and TCP headers, and fillTcp points Payload into the caller's frame.
 * Save later moves that payload into a shared copy owned by the record. ToString gives each status
 * the name that also keys the decode statistics.
 */
#include "capture/tcp_packet.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

namespace qv::capture {
namespace {

// The order must match the enum codes 0 to 13; the last entry doubles as the fallback for any
// out-of-range code.
constexpr std::array<std::string_view, kPktDecodeStatusCount> kStatusNames = {
    "ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
    "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown"};

constexpr std::uint16_t kEtherIpv4 = 0x0800;
constexpr std::uint16_t kEtherIpv6 = 0x86DD;
constexpr std::uint16_t kEtherVlan = 0x8100;
constexpr std::uint16_t kEtherQinQ = 0x9100;
constexpr std::uint16_t kEther8021ad = 0x88A8;
constexpr std::uint8_t kIpProtoTcp = 6;

bool isVlanTag(std::uint16_t type) {
  return type == kEtherVlan || type == kEtherQinQ || type == kEther8021ad;
}

// Network byte order loads for header fields; results are in host order whatever the host.
inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

inline std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Address words keep the wire bytes in memory order: a little-endian load whatever the host.
inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Reads in host byte order, because the loopback family field is written in the capturing host's
// order; memcpy avoids an unaligned load.
inline std::uint32_t hostU32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

enum class Net { kIpv4, kIpv6 };

// Fills ports, numbers, flags and payload from a TCP header at `tcp` whose length `tcpLen` was checked.
inline void fillTcp(const std::uint8_t* tcp, std::size_t tcpLen, std::size_t payloadLen, TcpPacket& out) {
  out.Source = be16(tcp);
  out.Dest = be16(tcp + 2);
  out.Seq = be32(tcp + 4);
  out.AckSeq = be32(tcp + 8);
  // The 16-bit word also holds the data offset nibble and reserved bits; masking with 0x1ff keeps
  // only the nine flag bits.
  out.Flags = be16(tcp + 12) & 0x1ff;
  out.Payload = std::span<const std::uint8_t>(tcp + tcpLen, payloadLen);
}

// Checks run IP header, then TCP header, then total length, so the status names the first layer
// that does not fit. Example: IHL 5 gives 20 bytes, data offset 8 gives 32, total length 60 leaves
// 8 payload bytes. Bytes captured past the total length, such as Ethernet padding, are left out of
// Payload.
PktDecodeStatus decodeIpv4(const std::uint8_t* ip, std::size_t avail, TcpPacket& out) {
  if (avail < 20 || (ip[0] >> 4) != 4 || ip[9] != kIpProtoTcp) return PktDecodeStatus::kInvIp4;
  const std::size_t ipLen = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
  if (ipLen < 20 || ipLen > avail) return PktDecodeStatus::kInvIp4;
  out.DstAddr0 = le32(ip + 16);
  out.SrcAddr0 = le32(ip + 12);
  out.DstAddr1 = out.DstAddr2 = out.DstAddr3 = 0;
  out.SrcAddr1 = out.SrcAddr2 = out.SrcAddr3 = 0;
  const std::uint8_t* tcp = ip + ipLen;
  // ipLen was checked against avail just above, so this subtraction cannot wrap.
  if (avail - ipLen < 20) return PktDecodeStatus::kInvTcp4;
  const std::size_t tcpLen = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (tcpLen < 20 || tcpLen > avail - ipLen) return PktDecodeStatus::kInvTcp4;
  const std::size_t totalLen = be16(ip + 2);
  // A total length past the captured bytes would make the payload view overrun the frame.
  if (totalLen < ipLen + tcpLen || totalLen > avail) return PktDecodeStatus::kInv4;
  out.IsIPv4 = true;
  out.HeaderLen = static_cast<std::uint16_t>(ipLen + tcpLen);
  fillTcp(tcp, tcpLen, totalLen - ipLen - tcpLen, out);
  return PktDecodeStatus::kOk;
}

// The payload length counts bytes after the fixed 40-byte header; for example payload length 32
// with data offset 8 gives an empty payload.
PktDecodeStatus decodeIpv6(const std::uint8_t* ip, std::size_t avail, TcpPacket& out) {
  // Extension headers are not walked: a segment behind any of them is rejected here.
  if (avail < 40 || (ip[0] >> 4) != 6 || ip[6] != kIpProtoTcp) return PktDecodeStatus::kInvIp6;
  out.SrcAddr0 = le32(ip + 8);
  out.SrcAddr1 = le32(ip + 12);
  out.SrcAddr2 = le32(ip + 16);
  out.SrcAddr3 = le32(ip + 20);
  out.DstAddr0 = le32(ip + 24);
  out.DstAddr1 = le32(ip + 28);
  out.DstAddr2 = le32(ip + 32);
  out.DstAddr3 = le32(ip + 36);
  const std::uint8_t* tcp = ip + 40;
  if (avail - 40 < 20) return PktDecodeStatus::kInvTcp6;
  const std::size_t tcpLen = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (tcpLen < 20 || tcpLen > avail - 40) return PktDecodeStatus::kInvTcp6;
  const std::size_t payloadLen = be16(ip + 4);
  if (payloadLen < tcpLen || payloadLen > avail - 40) return PktDecodeStatus::kInv6;
  out.IsIPv4 = false;
  out.HeaderLen = static_cast<std::uint16_t>(40 + tcpLen);
  fillTcp(tcp, tcpLen, payloadLen - tcpLen, out);
  return PktDecodeStatus::kOk;
}

// The word holds the wire bytes lowest first, so the least significant byte is printed first.
void appendIpv4(std::string& s, std::uint32_t word) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", word & 0xff, (word >> 8) & 0xff,
                              (word >> 16) & 0xff, word >> 24);
  s.append(buf, static_cast<std::size_t>(n));
}

// RFC 5952: lower-case hex without leading zeros, the longest run (first on a tie) of two or more zero
// groups as "::", and the dotted tail for IPv4-mapped addresses.
void appendIpv6(std::string& s, const std::array<std::uint32_t, 4>& words) {
  // Unpacks the little-endian words back into the 16 address bytes in wire order.
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) b[i * 4 + j] = static_cast<std::uint8_t>(words[i] >> (8 * j));
  }
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = unsigned{b[2 * i]} << 8 | b[2 * i + 1];
  const bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  const int groups = mapped ? 6 : 8;
  int bestStart = -1, bestLen = 0;
  // Scans for the longest run of zero groups; the strict comparison keeps the first run when two
  // are equally long.
  for (int i = 0; i < groups;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < groups && g[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A lone zero group is not shortened and prints as "0".
  if (bestLen < 2) bestStart = -1;
  char buf[8];
  for (int i = 0; i < groups; ++i) {
    if (i == bestStart) {
      s += "::";
      i += bestLen - 1;
      continue;
    }
    // No colon follows "::" directly. Example: 2001:db8:0:0:0:0:0:1 has a run starting at group 2
    // of length 5, giving "2001:db8::1".
    if (i > 0 && i != bestStart + bestLen) s += ':';
    const int n = std::snprintf(buf, sizeof buf, "%x", g[i]);
    s.append(buf, static_cast<std::size_t>(n));
  }
  if (mapped) {
    if (bestStart + bestLen != 6) s += ':';
    appendIpv4(s, words[3]);
  }
}

std::string endpoint(bool ipv4, const std::array<std::uint32_t, 4>& words, std::uint16_t port) {
  std::string s;
  if (ipv4) {
    appendIpv4(s, words[0]);
  } else {
    s += '[';
    appendIpv6(s, words);
    s += ']';
  }
  s += ':';
  s += std::to_string(port);
  return s;
}

}  // namespace

// Casting lets codes above 13 reach this check, and they map to the last name.
std::string_view ToString(PktDecodeStatus status) {
  const auto code = static_cast<std::size_t>(status);
  return code < kStatusNames.size() ? kStatusNames[code] : kStatusNames.back();
}

std::string TcpPacket::GetSrc() const {
  return endpoint(IsIPv4, {SrcAddr0, SrcAddr1, SrcAddr2, SrcAddr3}, Source);
}

std::string TcpPacket::GetDst() const {
  return endpoint(IsIPv4, {DstAddr0, DstAddr1, DstAddr2, DstAddr3}, Dest);
}

// An empty payload is replaced by a default span, so it no longer points into the frame buffer.
// make_shared_for_overwrite leaves the bytes uninitialised until memcpy fills them.
void TcpPacket::Save() {
  if (Saved) return;
  Saved = true;
  if (Payload.empty()) {
    Payload = {};
    return;
  }
  auto copy = std::make_shared_for_overwrite<std::uint8_t[]>(Payload.size());
  std::memcpy(copy.get(), Payload.data(), Payload.size());
  Payload = std::span<const std::uint8_t>(copy.get(), Payload.size());
  saved_ = std::move(copy);
}

namespace {

// A capture file may hold any stamp (pcapng resolution options scale it freely): one beyond what a
// nanosecond clock holds saturates instead of overflowing. Microseconds of a second or more still add up.
PacketTime stampTime(const timeval& ts) {
  // Example: sec 1 and usec 500 give 1'000'500'000 ns. On any overflow the sign of the seconds, or
  // of the microseconds when the seconds are zero, picks which end to saturate to.
  std::int64_t sec_ns = 0;
  std::int64_t usec_ns = 0;
  std::int64_t ns = 0;
  const std::int64_t sec = ts.tv_sec;
  const std::int64_t usec = ts.tv_usec;
  if (__builtin_mul_overflow(sec, std::int64_t{1'000'000'000}, &sec_ns) ||
      __builtin_mul_overflow(usec, std::int64_t{1'000}, &usec_ns) ||
      __builtin_add_overflow(sec_ns, usec_ns, &ns)) {
    const bool negative = sec != 0 ? sec < 0 : usec < 0;
    ns = negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return PacketTime(std::chrono::nanoseconds(ns));
}

}  // namespace

PktDecodeStatus NewPacketAllocless(const pcap_pkthdr& header, const std::uint8_t* bytes, int linkType,
                                   TcpPacket& out) {
  // A length mismatch ends decoding as short or long. The one exception is the cooked case, where
  // the captured length is exactly the wire length plus 16.
  const std::size_t caplen = header.caplen;
  if (header.caplen != header.len) {
    // Some cooked captures report the wire length without the 16-byte cooked header.
    const bool cookedExtra =
        linkType == kLinkTypeLinuxSll && std::uint64_t{header.caplen} == std::uint64_t{header.len} + 16;
    if (!cookedExtra) return header.caplen < header.len ? PktDecodeStatus::kShort : PktDecodeStatus::kLong;
  }

  // These fields are reset here for every frame; the addresses, numbers and Payload are filled in
  // later by the IP decoders.
  out.Timestamp = stampTime(header.ts);
  out.IsIPv4 = true;
  out.IsRequest = false;
  out.Saved = false;

  Net net = Net::kIpv4;
  std::size_t ipOff = 0;
  switch (linkType) {
    // The cooked header is 16 bytes with the protocol at offset 14. Each VLAN tag moves the
    // protocol field and the IP start 4 bytes further on.
    case kLinkTypeLinuxSll: {
      std::size_t pos = 0;
      for (;;) {
        if (caplen < pos + 16) return PktDecodeStatus::kSll;
        const std::uint16_t proto = be16(bytes + pos + 14);
        if (proto == kEtherIpv4 || proto == kEtherIpv6) {
          net = proto == kEtherIpv4 ? Net::kIpv4 : Net::kIpv6;
          ipOff = pos + 16;
          break;
        }
        if (isVlanTag(proto)) {
          pos += 4;
          continue;
        }
        // An unknown 4-byte tag is skipped when an IP protocol follows it.
        if (caplen < pos + 20) return PktDecodeStatus::kSll;
        const std::uint16_t inner = be16(bytes + pos + 18);
        if (inner != kEtherIpv4 && inner != kEtherIpv6) return PktDecodeStatus::kSll;
        pos += 4;
      }
      break;
    }
    // The type sits at offset 12. With one tag, 0x8100 at 12 moves pos to 4, 0x0800 is found at
    // 16, and IP starts at 18. Type 0 puts IP at pos+16 and assumes IPv4, which decodeIpv4 then
    // checks against the version nibble.
    case kLinkTypeEthernet: {
      std::size_t pos = 0;
      for (;;) {
        if (caplen < pos + 14) return PktDecodeStatus::kEth;
        const std::uint16_t type = be16(bytes + pos + 12);
        if (type == kEtherIpv4 || type == kEtherIpv6) {
          net = type == kEtherIpv4 ? Net::kIpv4 : Net::kIpv6;
          ipOff = pos + 14;
          break;
        }
        if (type == 0) {
          ipOff = pos + 16;
          break;
        }
        if (!isVlanTag(type)) return PktDecodeStatus::kEth;
        pos += 4;
      }
      break;
    }
    // The family is in host order: 2 selects IPv4 and the three listed values select IPv6. IP
    // always starts at offset 4.
    case kLinkTypeNull: {
      if (caplen < 4) return PktDecodeStatus::kBsd;
      const std::uint32_t family = hostU32(bytes);
      if (family == 2) {
        net = Net::kIpv4;
      } else if (family == 24 || family == 28 || family == 30) {
        net = Net::kIpv6;
      } else {
        return PktDecodeStatus::kBsd;
      }
      ipOff = 4;
      break;
    }
    default:
      return PktDecodeStatus::kUnkDlt;
  }

  // After Ethernet type 0, ipOff is pos+16 while only pos+14 bytes were checked, so it can pass
  // caplen; the status then names the IP layer.
  if (ipOff > caplen) return net == Net::kIpv4 ? PktDecodeStatus::kInvIp4 : PktDecodeStatus::kInvIp6;
  const std::uint8_t* ip = bytes + ipOff;
  const std::size_t avail = caplen - ipOff;
  return net == Net::kIpv4 ? decodeIpv4(ip, avail, out) : decodeIpv6(ip, avail, out);
}

}  // namespace qv::capture
