/*
 * Builds synthetic frames and writes them to classic pcap files. FrameBuilder's setters only
 * record choices. TryBuild assembles the frame from the inside out: transport header and payload,
 * their checksum over the IP pseudo header, the IPv4 or IPv6 header sized to them, then the link
 * header. Every length and checksum is therefore derived from the bytes built before it, unless an
 * override was set. PcapWriter writes the file header on construction and one record per Write or
 * WriteRecord. Its first error is kept and returned by later calls, Flush and Close.
 */
#include "capture/pcap_writer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/panic.h"

namespace qv::capture {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Network byte order: put16(b, 0x1234) appends 0x12 then 0x34.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}

void set16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// Sums 16-bit big-endian words; an odd trailing byte counts as the high byte of a zero-padded
// word. Bytes 01 02 03 add 0x0102 + 0x0300 = 0x0402. Passing sum lets several ranges chain into
// one total.
std::uint32_t sumWords(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2 != 0) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  return sum;
}

// Folds carries back into the low 16 bits, then complements. For example, 0x2fffd folds to 0xfffd
// + 2 = 0xffff, whose complement is 0.
std::uint16_t foldSum(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

FrameBuilder& FrameBuilder::Ethernet() {
  link_ = Link::kEthernet;
  return *this;
}

FrameBuilder& FrameBuilder::Cooked() {
  link_ = Link::kCooked;
  return *this;
}

FrameBuilder& FrameBuilder::Null(std::optional<std::uint32_t> family) {
  link_ = Link::kNull;
  family_ = family;
  return *this;
}

FrameBuilder& FrameBuilder::NoLink() {
  link_ = Link::kNone;
  return *this;
}

FrameBuilder& FrameBuilder::Vlan(std::uint16_t id, std::uint16_t tpid) {
  tags_.push_back({tpid, id});
  return *this;
}

FrameBuilder& FrameBuilder::EtherType(std::uint16_t type) {
  etherType_ = type;
  return *this;
}

FrameBuilder& FrameBuilder::Ipv4(std::string_view src, std::string_view dst) {
  ipv6_ = false;
  src_ = src;
  dst_ = dst;
  return *this;
}

FrameBuilder& FrameBuilder::Ipv6(std::string_view src, std::string_view dst) {
  ipv6_ = true;
  src_ = src;
  dst_ = dst;
  return *this;
}

FrameBuilder& FrameBuilder::IpVersion(std::uint8_t version) {
  ipVersion_ = version;
  return *this;
}

FrameBuilder& FrameBuilder::IpHeaderLen(std::uint8_t bytes) {
  ipHeaderLen_ = bytes;
  return *this;
}

FrameBuilder& FrameBuilder::IpLength(std::uint16_t length) {
  ipLength_ = length;
  return *this;
}

FrameBuilder& FrameBuilder::IpProto(std::uint8_t proto) {
  ipProto_ = proto;
  return *this;
}

FrameBuilder& FrameBuilder::Ipv6HopByHop() {
  hopByHop_ = true;
  return *this;
}

FrameBuilder& FrameBuilder::Tcp(std::uint16_t sport, std::uint16_t dport) {
  transport_ = Transport::kTcp;
  sport_ = sport;
  dport_ = dport;
  return *this;
}

FrameBuilder& FrameBuilder::Udp(std::uint16_t sport, std::uint16_t dport) {
  transport_ = Transport::kUdp;
  sport_ = sport;
  dport_ = dport;
  return *this;
}

FrameBuilder& FrameBuilder::Seq(std::uint32_t seq) {
  seq_ = seq;
  return *this;
}

FrameBuilder& FrameBuilder::Ack(std::uint32_t ack) {
  ack_ = ack;
  return *this;
}

FrameBuilder& FrameBuilder::Flags(std::uint16_t flags) {
  flags_ = flags;
  return *this;
}

FrameBuilder& FrameBuilder::Window(std::uint16_t window) {
  window_ = window;
  return *this;
}

FrameBuilder& FrameBuilder::TcpOptions(std::size_t bytes) {
  // Rounds up to whole 32-bit words: 5 gives 8, and 0 stays 0.
  optionBytes_ = (bytes + 3) / 4 * 4;
  return *this;
}

FrameBuilder& FrameBuilder::TcpDataOffset(std::uint8_t words) {
  dataOffset_ = words;
  return *this;
}

FrameBuilder& FrameBuilder::Payload(std::string_view bytes) {
  payload_.assign(bytes.begin(), bytes.end());
  return *this;
}

FrameBuilder& FrameBuilder::Payload(std::span<const std::uint8_t> bytes) {
  payload_.assign(bytes.begin(), bytes.end());
  return *this;
}

FrameBuilder& FrameBuilder::Trailer(std::size_t bytes) {
  trailer_ = bytes;
  return *this;
}

FrameBuilder& FrameBuilder::PadTo(std::size_t frameLen) {
  padTo_ = frameLen;
  return *this;
}

Result<std::vector<std::uint8_t>> FrameBuilder::TryBuild() const {
  const int family = ipv6_ ? AF_INET6 : AF_INET;
  const std::size_t addrLen = ipv6_ ? 16 : 4;
  std::uint8_t src[16] = {};
  std::uint8_t dst[16] = {};
  // With AF_INET6 inet_pton accepts only IPv6 text, and with AF_INET only dotted IPv4, so an
  // address of the other family fails here.
  if (inet_pton(family, src_.c_str(), src) != 1) return {{}, Error::New("bad source address " + src_)};
  if (inet_pton(family, dst_.c_str(), dst) != 1) return {{}, Error::New("bad destination address " + dst_)};

  // Transport header and payload first: the IP header needs their length.
  Bytes l4;
  // The pseudo-header sum always uses this value; an IpProto override changes only the IP header
  // field.
  const std::uint8_t proto = transport_ == Transport::kTcp ? 6 : 17;
  if (transport_ == Transport::kTcp) {
    const std::size_t hdrLen = 20 + optionBytes_;
    put16(l4, sport_);
    put16(l4, dport_);
    put32(l4, seq_);
    put32(l4, ack_);
    // The default offset is in words: 20 bytes plus 8 option bytes give 7. TcpDataOffset may set a
    // value that disagrees with the bytes actually written.
    const std::uint8_t offset = dataOffset_.value_or(static_cast<std::uint8_t>(hdrLen / 4));
    // The offset goes in the top nibble and nine flag bits in the low bits: offset 5 with flags
    // 0x012 gives 0x5012.
    put16(l4, static_cast<std::uint16_t>(offset << 12 | (flags_ & 0x1ff)));
    put16(l4, window_);
    put16(l4, 0);          // checksum
    put16(l4, 0);          // urgent pointer
    // The filler bytes are 1, the TCP NOP option kind.
    l4.resize(hdrLen, 1);  // NOP options
  } else {
    put16(l4, sport_);
    put16(l4, dport_);
    // The UDP length counts its 8-byte header plus the payload.
    put16(l4, static_cast<std::uint16_t>(8 + payload_.size()));
    put16(l4, 0);
  }
  l4.insert(l4.end(), payload_.begin(), payload_.end());

  // Checksum over the pseudo header, so that the frames also look right to other readers.
  std::uint32_t sum = sumWords(src, addrLen);
  sum = sumWords(dst, addrLen, sum);
  // Protocol and transport length complete the pseudo header. The length is the real l4 size, not
  // an IpLength override.
  sum += proto + static_cast<std::uint32_t>(l4.size());
  sum = sumWords(l4.data(), l4.size(), sum);
  std::uint16_t check = foldSum(sum);
  // A computed UDP checksum of 0 is written as 0xffff, since 0 in UDP means no checksum.
  if (transport_ == Transport::kUdp && check == 0) check = 0xffff;
  // The checksum field sits at offset 16 in the TCP header and offset 6 in the UDP header.
  set16(l4, transport_ == Transport::kTcp ? 16 : 6, check);

  Bytes ip;
  if (!ipv6_) {
    // The header is never shorter than 20 bytes, while the IHL nibble comes straight from the
    // override. An override of 24 gives nibble 6 and 24 bytes. One of 12 gives nibble 3 but still
    // 20 bytes. One of 64 gives 16, masked to 0, and 64 bytes.
    const std::size_t hdrLen = std::max<std::size_t>(20, ipHeaderLen_.value_or(20));
    const std::uint8_t ihl = static_cast<std::uint8_t>(ipHeaderLen_.value_or(20) / 4);
    ip.push_back(static_cast<std::uint8_t>(ipVersion_.value_or(4) << 4 | (ihl & 0x0f)));
    ip.push_back(0);
    // The total length defaults to header plus transport bytes; trailer and padding added later
    // fall outside it.
    put16(ip, ipLength_.value_or(static_cast<std::uint16_t>(hdrLen + l4.size())));
    put16(ip, 0x1234);  // identification
    put16(ip, 0x4000);  // don't fragment
    ip.push_back(64);
    ip.push_back(ipProto_.value_or(proto));
    put16(ip, 0);
    ip.insert(ip.end(), src, src + 4);
    ip.insert(ip.end(), dst, dst + 4);
    ip.resize(hdrLen, 1);  // NOP options
    // The header checksum covers the finished header, options included, while its own field is
    // still zero.
    set16(ip, 10, foldSum(sumWords(ip.data(), ip.size())));
  } else {
    const std::size_t extLen = hopByHop_ ? 8 : 0;
    // The version goes in the top 4 bits; traffic class and flow label are zero.
    put32(ip, static_cast<std::uint32_t>(ipVersion_.value_or(6)) << 28);
    // The default payload length covers the extension header and the transport bytes.
    put16(ip, ipLength_.value_or(static_cast<std::uint16_t>(extLen + l4.size())));
    ip.push_back(ipProto_.value_or(hopByHop_ ? 0 : proto));
    ip.push_back(64);
    ip.insert(ip.end(), src, src + 16);
    ip.insert(ip.end(), dst, dst + 16);
    if (hopByHop_) {
      // The length field 0 means one 8-byte unit, filled by a PadN option of type 1 carrying 4
      // zero bytes.
      const std::uint8_t ext[8] = {proto, 0, 1, 4, 0, 0, 0, 0};  // next header, length, PadN
      ip.insert(ip.end(), ext, ext + 8);
    }
  }

  const std::uint16_t netType = ipv6_ ? 0x86DD : 0x0800;
  // An EtherType override changes only the link header's protocol field; the IP header still
  // follows as built.
  const std::uint16_t linkType = etherType_.value_or(netType);
  Bytes frame;
  switch (link_) {
    case Link::kEthernet: {
      const std::uint8_t macs[12] = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
      frame.assign(macs, macs + 12);
      // Tags are written in the order they were added, so the first one is outermost.
      for (const Tag& t : tags_) {
        put16(frame, t.tpid);
        put16(frame, t.tci);
      }
      put16(frame, linkType);
      if (linkType == 0) put16(frame, 0);
      break;
    }
    case Link::kCooked: {
      put16(frame, 0);    // packet type: to us
      put16(frame, 772);  // ARPHRD_LOOPBACK
      put16(frame, 6);    // address length
      // Eight zero bytes of link-layer address complete the 14 bytes before the protocol field.
      frame.resize(frame.size() + 8, 0);
      // The outermost tag protocol sits in the cooked header; each tag is then its value and the next
      // protocol, as libpcap writes tags it took back from the kernel.
      if (tags_.empty()) {
        put16(frame, linkType);
      } else {
        put16(frame, tags_.front().tpid);
        // With tags A then B this writes A's TPID, then A's TCI and B's TPID, then B's TCI and the
        // network type.
        for (std::size_t i = 0; i < tags_.size(); ++i) {
          put16(frame, tags_[i].tci);
          put16(frame, i + 1 < tags_.size() ? tags_[i + 1].tpid : linkType);
        }
      }
      break;
    }
    case Link::kNull: {
      // The 4-byte family is copied from memory as is, so it is written in the host's byte order.
      const std::uint32_t fam = family_.value_or(ipv6_ ? 30 : 2);
      const auto* p = reinterpret_cast<const std::uint8_t*>(&fam);
      frame.assign(p, p + 4);
      break;
    }
    case Link::kNone:
      break;
  }
  frame.insert(frame.end(), ip.begin(), ip.end());
  frame.insert(frame.end(), l4.begin(), l4.end());
  // Example: a 54-byte frame with trailer 2 becomes 56 bytes, and padTo 60 then makes it 60. A
  // padTo at or below the size does nothing.
  frame.resize(frame.size() + trailer_, 0);
  if (frame.size() < padTo_) frame.resize(padTo_, 0);
  return {std::move(frame), {}};
}

std::vector<std::uint8_t> FrameBuilder::Build() const {
  auto r = TryBuild();
  // Build turns any TryBuild error, such as an unparsable address, into a panic.
  if (!r.ok()) ThrowPanic("FrameBuilder: " + r.err.Message());
  return std::move(r.value);
}

PcapWriter::PcapWriter(const std::string& path, int linkType, std::uint32_t snaplen) : snaplen_(snaplen) {
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    err_ = Error::New("open " + path + ": " + std::strerror(errno));
    return;
  }
  writeHeader(linkType);
}

// Writes through a close-on-exec duplicate so the caller keeps its descriptor. If fdopen fails,
// the duplicate is closed. If fcntl fails, errno from fcntl goes into the message.
PcapWriter::PcapWriter(int fd, int linkType, std::uint32_t snaplen) : snaplen_(snaplen) {
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own >= 0) file_ = fdopen(own, "wb");
  if (file_ == nullptr) {
    err_ = Error::New(std::string("pcap writer on descriptor: ") + std::strerror(errno));
    if (own >= 0) ::close(own);
    return;
  }
  writeHeader(linkType);
}

PcapWriter::~PcapWriter() { Close(); }

// The header is written in host byte order with the microsecond magic, so a reader detects the
// byte order from the magic. All fields are naturally aligned, which gives the 24-byte header with
// no padding.
void PcapWriter::writeHeader(int linkType) {
  struct {
    std::uint32_t magic = 0xa1b2c3d4;
    std::uint16_t major = 2;
    std::uint16_t minor = 4;
    std::int32_t thiszone = 0;
    std::uint32_t sigfigs = 0;
    std::uint32_t snaplen;
    std::uint32_t linktype;
  } hdr;
  hdr.snaplen = snaplen_;
  hdr.linktype = static_cast<std::uint32_t>(linkType);
  err_ = put(&hdr, sizeof hdr);
}

// Once err_ is set, every later put returns it, even after a write that succeeds. With no file, an
// error from the constructor takes precedence over the closed message.
Error PcapWriter::put(const void* data, std::size_t size) {
  if (file_ == nullptr) return err_ ? err_ : Error::New("pcap writer is closed");
  if (std::fwrite(data, 1, size, file_) != size) {
    err_ = Error::New(std::string("pcap write: ") + std::strerror(errno));
  }
  return err_;
}

Error PcapWriter::Write(std::span<const std::uint8_t> frame, PacketTime ts,
                        std::optional<std::uint32_t> caplen) {
  // Example: with snaplen 65535, a 100-byte frame and caplen 40 give a 40-byte record with wire
  // length 100. A caplen of 200, or none, keeps all 100 bytes. The captured length never exceeds
  // snaplen.
  const std::size_t limit = std::min<std::size_t>(caplen.value_or(snaplen_), snaplen_);
  return WriteRecord(frame.first(std::min(frame.size(), limit)), ts,
                     static_cast<std::uint32_t>(frame.size()));
}

Error PcapWriter::WriteRecord(std::span<const std::uint8_t> captured, PacketTime ts, std::uint32_t wireLen) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(ts.time_since_epoch()).count();
  // Seconds and microseconds are split from one microsecond count: 12.000250 s gives 12 and 250.
  const std::uint32_t rec[4] = {static_cast<std::uint32_t>(us / 1000000),
                                static_cast<std::uint32_t>(us % 1000000),
                                static_cast<std::uint32_t>(captured.size()), wireLen};
  // The frame bytes are written only if the record header was written.
  if (Error e = put(rec, sizeof rec)) return e;
  return put(captured.data(), captured.size());
}

Error PcapWriter::Flush() {
  if (file_ != nullptr && std::fflush(file_) != 0)
    err_ = Error::New(std::string("pcap flush: ") + std::strerror(errno));
  return err_;
}

Error PcapWriter::Close() {
  if (file_ == nullptr) return err_;
  // A close error is kept only when no earlier error exists, so callers see the first failure.
  // Clearing file_ makes a second Close, and the destructor, just return err_.
  if (std::fclose(file_) != 0 && !err_) err_ = Error::New(std::string("pcap close: ") + std::strerror(errno));
  file_ = nullptr;
  return err_;
}

}  // namespace qv::capture
