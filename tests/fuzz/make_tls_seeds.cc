// Writes seeds for tls_record_fuzz from the TLS captures: each connection of a capture becomes one
// seed, its segments as request / response steps in capture order (see tls_record_fuzz.cc).
//   make_tls_seeds OUT_DIR CAPTURE...

#include <pcap/pcap.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "capture/tcp_packet.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_tls_seeds OUT_DIR CAPTURE...\n");
    return 2;
  }
  int n = 0;
  for (int i = 2; i < argc; ++i) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(argv[i], err);
    if (p == nullptr) {
      std::fprintf(stderr, "make_tls_seeds: %s\n", err);
      return 1;
    }
    // Connections by client port; the server port is the destination of the first SYN.
    std::map<std::uint16_t, std::string> seeds;
    std::uint16_t server = 0;
    pcap_pkthdr* h;
    const u_char* bytes;
    while (pcap_next_ex(p, &h, &bytes) == 1) {
      qv::capture::TcpPacket pkt;
      if (qv::capture::NewPacketAllocless(*h, bytes, pcap_datalink(p), pkt) !=
          qv::capture::PktDecodeStatus::kOk) {
        continue;
      }
      if (server == 0) server = pkt.Dest;
      if (pkt.Payload.empty()) continue;
      const bool request = pkt.Dest == server;
      std::string& seed = seeds[request ? pkt.Source : pkt.Dest];
      const std::size_t len = std::min<std::size_t>(pkt.Payload.size(), 0xffff);
      seed += static_cast<char>(request ? 0 : 1);
      seed += static_cast<char>(len & 0xff);
      seed += static_cast<char>(len >> 8);
      seed.append(reinterpret_cast<const char*>(pkt.Payload.data()), len);
    }
    pcap_close(p);
    for (const auto& [port, seed] : seeds) {
      std::ofstream(std::string(argv[1]) + "/seed-" + std::to_string(n++), std::ios::binary) << seed;
    }
  }
  return 0;
}
