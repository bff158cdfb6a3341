#pragma once
// A one-line text description of a frame, so that scripts and test data can make captures without
// code (the `mkcap` tool). One frame per line:
//
//   <time> <link> <src> <dst> <flags> <seq> <ack> [<payload>] [key=value ...]
//
//   time     seconds since the epoch with up to six decimals: 1700000000.000250
//   link     eth | sll | null | raw, each followed by any number of ".vlanN" tags (".tag0xTPID:N" for
//            another tag protocol id): eth.vlan10.vlan20, sll.vlan7, eth.tag0x88a8:5.vlan10
//   src dst  address:port, IPv6 in brackets: 10.0.0.9:40000 [2001:db8::1]:9200
//   flags    letters F S R P A U E C N (FIN SYN RST PSH ACK URG ECE CWR NS); "-" for none
//   seq ack  decimal
//   payload  "text" with the escapes \r \n \t \0 \\ \" \xHH; "-" or absent for none
//   key=value, any of:
//     proto=tcp|udp|N  win=N  optlen=N (TCP option bytes)  doff=N (data offset nibble)
//     ipver=N  ihl=N (IPv4 header bytes)  iplen=N (IPv4 total / IPv6 payload length)
//     hopbyhop=1  ethertype=0xNNNN  family=N (null link)  fill=N (payload of N bytes 'x')
//     trailer=N  padto=N  caplen=N (captured bytes)  wirelen=N (length on the wire)
//
// Blank lines and lines starting with '#' describe no frame.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "capture/pcap_writer.h"

namespace qv::capture {

struct FrameLine {
  FrameBuilder frame;
  PacketTime time{};
  int linkType = kLinkTypeEthernet;      // libpcap link type of the link layer named
  std::optional<std::uint32_t> caplen;   // captured bytes (default: all, up to the snapshot length)
  std::optional<std::uint32_t> wireLen;  // wire length (default: the frame's length)
};

// Parses one line. Returns no value (and no error) for blank and comment lines.
Result<std::optional<FrameLine>> ParseFrameLine(std::string_view line);

// Writes one parsed frame: `caplen` and `wireLen` as described, otherwise as a capture would.
Error WriteFrameLine(PcapWriter& writer, const FrameLine& line);

}  // namespace qv::capture
