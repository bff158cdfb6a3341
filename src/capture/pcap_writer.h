#pragma once
// Writing capture files: `FrameBuilder` describes one frame (link layer, IP, TCP or UDP, payload, and
// deliberate faults), `PcapWriter` writes frames to a classic libpcap capture file or stream.
// Used by tests, benchmarks, the fuzz corpus and the `mkcap` tool; never on the packet path.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capture/tcp_packet.h"

namespace qv::capture {

// Builds the bytes of one frame. Everything has a sensible default (Ethernet, 10.0.0.1 -> 10.0.0.2,
// TCP 40000 -> 9200 with ACK), so a test names only what it is about. The overrides write fields that
// disagree with the rest of the frame on purpose, to make malformed frames.
//
// Not synchronised; a builder may be reused: every call changes the description, `Build` reads it.
class FrameBuilder {
 public:
  // Link layers. `Vlan` adds one tag (outermost first) after an Ethernet or cooked header; a tag with
  // another tag protocol id (0x88a8, 0x9100, or any unknown value) is written the same way.
  FrameBuilder& Ethernet();
  FrameBuilder& Cooked();
  FrameBuilder& Null(std::optional<std::uint32_t> family = std::nullopt);  // family: 2 / 30 by default
  FrameBuilder& NoLink();                                                  // IP header first
  FrameBuilder& Vlan(std::uint16_t id, std::uint16_t tpid = 0x8100);
  // Type (Ethernet) or protocol (cooked) field in front of the IP header. Type 0 also writes the two
  // bytes that such frames carry before the IP header.
  FrameBuilder& EtherType(std::uint16_t type);

  // Network layer; addresses in text form ("10.0.0.1", "2001:db8::1").
  FrameBuilder& Ipv4(std::string_view src, std::string_view dst);
  FrameBuilder& Ipv6(std::string_view src, std::string_view dst);
  FrameBuilder& IpVersion(std::uint8_t version);  // version nibble as written
  FrameBuilder& IpHeaderLen(std::uint8_t bytes);  // IPv4: options up to `bytes`, nibble = bytes/4
  FrameBuilder& IpLength(std::uint16_t length);   // IPv4 total length / IPv6 payload length
  FrameBuilder& IpProto(std::uint8_t proto);      // protocol / next header as written
  FrameBuilder& Ipv6HopByHop();                   // an 8-byte hop-by-hop header before TCP

  // Transport layer.
  FrameBuilder& Tcp(std::uint16_t sport, std::uint16_t dport);
  FrameBuilder& Udp(std::uint16_t sport, std::uint16_t dport);
  FrameBuilder& Seq(std::uint32_t seq);
  FrameBuilder& Ack(std::uint32_t ack);
  FrameBuilder& Flags(std::uint16_t flags);  // kTcpSyn | kTcpAck ...
  FrameBuilder& Window(std::uint16_t window);
  FrameBuilder& TcpOptions(std::size_t bytes);      // NOP options, rounded up to 4 bytes
  FrameBuilder& TcpDataOffset(std::uint8_t words);  // data offset nibble as written

  FrameBuilder& Payload(std::string_view bytes);
  FrameBuilder& Payload(std::span<const std::uint8_t> bytes);
  FrameBuilder& Trailer(std::size_t bytes);   // zero bytes after the IP packet
  FrameBuilder& PadTo(std::size_t frameLen);  // zero bytes up to a minimum frame length

  // The frame, or an error for an address that does not parse.
  Result<std::vector<std::uint8_t>> TryBuild() const;
  // The frame; a description that cannot be built is a fault of the calling code (throws qv::Panic).
  std::vector<std::uint8_t> Build() const;

 private:
  enum class Link { kEthernet, kCooked, kNull, kNone };
  enum class Transport { kTcp, kUdp };
  struct Tag {
    std::uint16_t tpid;
    std::uint16_t tci;
  };

  Link link_ = Link::kEthernet;
  std::vector<Tag> tags_;
  std::optional<std::uint16_t> etherType_;
  std::optional<std::uint32_t> family_;
  bool ipv6_ = false;
  std::string src_ = "10.0.0.1";
  std::string dst_ = "10.0.0.2";
  std::optional<std::uint8_t> ipVersion_;
  std::optional<std::uint8_t> ipHeaderLen_;
  std::optional<std::uint16_t> ipLength_;
  std::optional<std::uint8_t> ipProto_;
  bool hopByHop_ = false;
  Transport transport_ = Transport::kTcp;
  std::uint16_t sport_ = 40000;
  std::uint16_t dport_ = 9200;
  std::uint32_t seq_ = 1;
  std::uint32_t ack_ = 1;
  std::uint16_t flags_ = kTcpAck;
  std::uint16_t window_ = 65535;
  std::size_t optionBytes_ = 0;
  std::optional<std::uint8_t> dataOffset_;
  std::vector<std::uint8_t> payload_;
  std::size_t trailer_ = 0;
  std::size_t padTo_ = 0;
};

// Writes a classic libpcap capture (microsecond time stamps, host byte order) to a file or to an open
// descriptor (a pipe). Frames longer than the snapshot length are cut to it, as a live capture would.
// Not synchronised: one writer per thread. The file is flushed and closed by `Close` or the destructor.
class PcapWriter {
 public:
  // Creates (truncates) `path`. `linkType` is written as given, so invalid types can be written too.
  PcapWriter(const std::string& path, int linkType, std::uint32_t snaplen = 262144);
  // Writes to a duplicate of `fd`; the caller keeps and closes its own descriptor.
  PcapWriter(int fd, int linkType, std::uint32_t snaplen = 262144);
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  // Nil once the file header is written; otherwise the error that stopped the writer.
  const Error& Status() const { return err_; }

  // One frame whose wire length is `frame.size()`; captured are the first min(caplen, snaplen) bytes.
  Error Write(std::span<const std::uint8_t> frame, PacketTime ts, std::optional<std::uint32_t> caplen = {});
  // One record with exactly these captured bytes and wire length, for lengths no capture would write.
  Error WriteRecord(std::span<const std::uint8_t> captured, PacketTime ts, std::uint32_t wireLen);
  Error Flush();
  Error Close();

 private:
  void writeHeader(int linkType);
  Error put(const void* data, std::size_t size);

  std::FILE* file_ = nullptr;
  std::uint32_t snaplen_;
  Error err_;
};

}  // namespace qv::capture
