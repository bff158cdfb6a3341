#pragma once
// One decoded TCP segment (`TcpPacket`), the decode result (`PktDecodeStatus`) and the frame decoder.
//
// Decoding is the first filter of the data path: a captured frame that is not a complete, well-formed
// TCP segment over IPv4 or IPv6 on Ethernet, Linux cooked capture or BSD loopback gets a status other
// than `kOk` and is dropped by the caller. The decoder allocates nothing and copies nothing: the
// record's `Payload` views the caller's frame buffer until `Save` gives the record its own copy.

#include <pcap/pcap.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qv::capture {

// The 8-bit decode result. Codes above `kUnknown` may travel in the type; their text is "unknown".
enum class PktDecodeStatus : std::uint8_t {
  kOk = 0,        // "ok": decoded
  kLong = 1,      // "long": captured length differs from the wire length and is not smaller
  kShort = 2,     // "short": captured length smaller than the wire length (snapshot length)
  kSll = 3,       // "sll": cooked header protocol neither IPv4, IPv6 nor a VLAN tag
  kEth = 4,       // "eth": Ethernet type neither IPv4, IPv6, zero nor a VLAN tag
  kBsd = 5,       // "bsd": loopback header family neither IPv4 nor IPv6
  kUnkDlt = 6,    // "unkdlt": link type not supported
  kInvIp4 = 7,    // "invip4": not IPv4 carrying TCP, or IPv4 header below 20 bytes
  kInvTcp4 = 8,   // "invtcp4": TCP header below 20 bytes (over IPv4)
  kInv4 = 9,      // "inv4": IPv4 total length smaller than both headers
  kInvIp6 = 10,   // "invip6": not IPv6 with next header TCP
  kInvTcp6 = 11,  // "invtcp6": TCP header below 20 bytes (over IPv6)
  kInv6 = 12,     // "inv6": IPv6 payload length smaller than the TCP header
  kUnknown = 13,  // "unknown": any other failure
};

// Number of named statuses (codes 0 to 13).
inline constexpr int kPktDecodeStatusCount = 14;

// The name of a status; "unknown" for every code above 13. The names are also the keys of
// `Stat::DecodeErr`.
std::string_view ToString(PktDecodeStatus status);

// libpcap link-layer types the decoder understands.
inline constexpr int kLinkTypeNull = 0;        // BSD loopback: 4-byte address family, host byte order
inline constexpr int kLinkTypeEthernet = 1;    // Ethernet II, any number of 802.1Q / 802.1ad tags
inline constexpr int kLinkTypeLinuxSll = 113;  // Linux cooked capture (the "any" device)

// TCP flag bits of `TcpPacket::Flags`.
inline constexpr std::uint16_t kTcpFin = 0x001;
inline constexpr std::uint16_t kTcpSyn = 0x002;
inline constexpr std::uint16_t kTcpRst = 0x004;
inline constexpr std::uint16_t kTcpPsh = 0x008;
inline constexpr std::uint16_t kTcpAck = 0x010;
inline constexpr std::uint16_t kTcpUrg = 0x020;
inline constexpr std::uint16_t kTcpEce = 0x040;
inline constexpr std::uint16_t kTcpCwr = 0x080;
inline constexpr std::uint16_t kTcpNs = 0x100;

// Capture time of a frame (nanosecond resolution).
using PacketTime = std::chrono::system_clock::time_point;

// One TCP segment. Field names and order follow the record every other folder is written against.
//
// Address words: the address bytes stay as on the wire, packed little-endian into each word, so the
// first address byte is the least significant byte of word 0. IPv4 uses word 0 only (words 1 to 3 are
// zero); IPv6 fills the four words in wire order. Connection keys are computed from these words.
//
// Copying a record is cheap: a saved payload is shared, immutable, between copies.
// Not synchronised: a record belongs to one thread at a time.
struct TcpPacket {
  std::uint32_t DstAddr0 = 0;
  std::uint32_t DstAddr1 = 0;
  std::uint32_t DstAddr2 = 0;
  std::uint32_t DstAddr3 = 0;
  std::uint32_t SrcAddr0 = 0;
  std::uint32_t SrcAddr1 = 0;
  std::uint32_t SrcAddr2 = 0;
  std::uint32_t SrcAddr3 = 0;
  std::uint32_t AckSeq = 0;     // acknowledgement number, host order
  std::uint32_t Seq = 0;        // sequence number, host order
  std::uint16_t Source = 0;     // source port, host order
  std::uint16_t Dest = 0;       // destination port, host order
  std::uint16_t Flags = 0;      // the nine flag bits (kTcpFin ... kTcpNs)
  std::uint16_t HeaderLen = 0;  // IP header plus TCP header, bytes
  bool IsRequest = false;       // set by the sniffer: goes to a watched server endpoint
  bool Saved = false;           // Payload is this record's own copy
  bool IsIPv4 = true;           // IPv4 (true) or IPv6 (false)
  PacketTime Timestamp{};       // capture time
  // The TCP payload. After decoding it views the capture layer's frame buffer, valid only until the
  // next frame is delivered; after `Save` it views the record's own copy.
  std::span<const std::uint8_t> Payload{};

  // Source / destination endpoint as text: "10.1.2.3:9200" or "[2001:db8::1]:9200" (RFC 5952).
  std::string GetSrc() const;
  std::string GetDst() const;

  // Gives the record its own copy of `Payload` (an empty payload stays empty, without allocation) and
  // sets `Saved`. A record that is already saved is left alone.
  void Save();

 private:
  std::shared_ptr<const std::uint8_t[]> saved_;  // owns Payload's bytes once Saved
};

// Decodes one frame into `out`. `header` is libpcap's per-frame header, `bytes` the `header.caplen`
// captured bytes, `linkType` the handle's link-layer type. Allocates nothing and never reads outside
// the captured bytes. On any status other than `kOk` the content of `out` is unspecified.
//
// Frames whose headers announce more bytes than were captured (while the captured length equals the
// wire length, so the frame is not simply cut by the snapshot length) get the status of the layer that
// does not fit: a link header cut short gives "eth", "sll" or "bsd"; an IP header cut short gives
// "invip4" / "invip6"; a TCP header cut short gives "invtcp4" / "invtcp6"; an IP length that runs past
// the captured bytes gives "inv4" / "inv6". No partial segment is ever passed on.
PktDecodeStatus NewPacketAllocless(const pcap_pkthdr& header, const std::uint8_t* bytes, int linkType,
                                   TcpPacket& out);

}  // namespace qv::capture
