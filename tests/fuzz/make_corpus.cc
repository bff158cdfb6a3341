// Writes the seed corpus of decode_fuzz: one file per frame made by the capture writer's frame
// builder, prefixed by the two control bytes the fuzz target reads (link type, length mode).
//
//   make_corpus DIR

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "capture/pcap_writer.h"

using qv::capture::FrameBuilder;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus DIR\n");
    return 2;
  }
  // Control byte 0: 0 null, 1 Ethernet, 2 cooked, 3 unsupported. Byte 1: 0 whole frame, 2 cooked +16.
  struct Seed {
    std::uint8_t link;
    std::uint8_t mode;
    FrameBuilder frame;
  };
  const std::vector<Seed> seeds = {
      {1, 0, FrameBuilder().Ethernet().Flags(qv::capture::kTcpSyn)},
      {1, 0,
       FrameBuilder()
           .Ethernet()
           .Vlan(10)
           .Vlan(20, 0x88A8)
           .TcpOptions(12)
           .Payload("GET /_search HTTP/1.1\r\n\r\n")},
      {1, 0, FrameBuilder().Ethernet().EtherType(0).Payload("zero")},
      {1, 0, FrameBuilder().Ethernet().PadTo(60)},
      {1, 0, FrameBuilder().Ethernet().IpHeaderLen(60).Payload("opts")},
      {1, 0, FrameBuilder().Ethernet().Ipv6("2001:db8::1", "::1").Payload("six")},
      {1, 0, FrameBuilder().Ethernet().Ipv6("::ffff:10.0.0.1", "fe80::1").Ipv6HopByHop()},
      {1, 0, FrameBuilder().Ethernet().Udp(53, 53).Payload("udp")},
      {1, 0, FrameBuilder().Ethernet().IpLength(39)},
      {1, 1, FrameBuilder().Ethernet().Payload(std::string(200, 'x'))},
      {2, 0, FrameBuilder().Cooked().Payload("cooked")},
      {2, 2, FrameBuilder().Cooked().Vlan(7).Payload("plus16")},
      {2, 0, FrameBuilder().Cooked().Vlan(5, 0x1234).Ipv6("::1", "::2")},
      {0, 0, FrameBuilder().Null().Payload("bsd")},
      {0, 0, FrameBuilder().Null(30).Ipv6("::1", "::1")},
      {3, 0, FrameBuilder().NoLink()},
  };
  int n = 0;
  for (const Seed& s : seeds) {
    std::vector<std::uint8_t> bytes = {s.link, s.mode};
    const std::vector<std::uint8_t> frame = s.frame.Build();
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    std::ofstream out(std::string(argv[1]) + "/seed" + std::to_string(n++), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "make_corpus: cannot write into %s\n", argv[1]);
      return 1;
    }
  }
  return 0;
}
