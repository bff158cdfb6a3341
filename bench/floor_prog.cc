// The floor of the packet path over a capture file: what any reader pays before tracking anything.
//
//   floor_prog count FILE BINDINGS   libpcap's loop with the sniffer's capture filter, counting frames
//   floor_prog parse FILE BINDINGS   the same, plus the Ethernet/IP/TCP decode into one reused record and
//                                    one 64-bit hash lookup per segment (a count per connection key, in an
//                                    open-addressing table: one probe, one cache line, as cheap as a lookup
//                                    gets; a node-based map would add a cache miss per frame)
//
// The filter is composed from BINDINGS exactly as the dump-file sniffer composes it. Prints one RESULT
// line (bench_result.h).

#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_result.h"
#include "capture/tcp_packet.h"
#include "tcp/capture_devices.h"
#include "tcp/capture_filter.h"
#include "tcp/netdevice.h"

namespace {

// Linear probing over a power-of-two array of {key, count}, kept at most half full. Key 0 marks an
// empty slot (no connection has key 0: it holds a port).
class CountTable {
 public:
  void Add(std::uint64_t key) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    Slot& s = find(slots_, key);
    if (s.key == 0) {
      s.key = key;
      ++used_;
    }
    ++s.count;
  }
  std::size_t size() const { return used_; }

 private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint64_t count = 0;
  };
  static Slot& find(std::vector<Slot>& slots, std::uint64_t key) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = (key * 0x9e3779b97f4a7c15ULL) >> 40 & mask;; i = (i + 1) & mask) {
      if (slots[i].key == key || slots[i].key == 0) return slots[i];
    }
  }
  void grow() {
    std::vector<Slot> bigger(slots_.size() * 2);
    for (const Slot& s : slots_) {
      if (s.key != 0) find(bigger, s.key) = s;
    }
    slots_.swap(bigger);
  }

  std::vector<Slot> slots_ = std::vector<Slot>(1 << 15);
  std::size_t used_ = 0;
};

struct State {
  int linkType = 0;
  std::uint64_t frames = 0;
  std::uint64_t segments = 0;
  qv::capture::TcpPacket packet;
  CountTable conns;
};

void Count(u_char* user, const pcap_pkthdr*, const u_char*) { ++reinterpret_cast<State*>(user)->frames; }

void Parse(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
  auto& s = *reinterpret_cast<State*>(user);
  ++s.frames;
  if (qv::capture::NewPacketAllocless(*header, bytes, s.linkType, s.packet) !=
      qv::capture::PktDecodeStatus::kOk) {
    return;
  }
  ++s.segments;
  const auto& p = s.packet;
  // Direction-free key: the client side is whichever port is not the lower one.
  const std::uint64_t a = (std::uint64_t{p.SrcAddr0} << 16) | p.Source;
  const std::uint64_t b = (std::uint64_t{p.DstAddr0} << 16) | p.Dest;
  const std::uint64_t key = (a ^ b) * 0x9e3779b97f4a7c15ULL + (a + b);
  s.conns.Add(key);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5 || (std::string(argv[1]) != "count" && std::string(argv[1]) != "parse") ||
      (argc == 5 && std::string(argv[4]) != "bigbuffer")) {
    std::fprintf(stderr, "usage: floor_prog count|parse FILE BINDINGS [bigbuffer]\n");
    return 2;
  }
  const bool parse = std::string(argv[1]) == "parse";
  // The agent reads capture files through a 1 MiB page-aligned stdio buffer; "bigbuffer" gives the
  // floor the same (the kernel's copy into a buffer that is not 32-byte aligned is several times slower).
  const bool bigBuffer = argc == 5;
  alignas(4096) static char buffer[1 << 20];
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = qv::bench::CpuSeconds();
  rusage ruStart{};
  getrusage(RUSAGE_SELF, &ruStart);
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = nullptr;
  if (bigBuffer) {
    std::FILE* f = std::fopen(argv[2], "rb");
    if (f != nullptr && std::setvbuf(f, buffer, _IOFBF, sizeof buffer) == 0) p = pcap_fopen_offline(f, err);
    if (f == nullptr) std::snprintf(err, sizeof err, "%s: cannot open", argv[2]);
  } else {
    p = pcap_open_offline(argv[2], err);
  }
  if (p == nullptr) {
    std::fprintf(stderr, "floor_prog: %s\n", err);
    return 1;
  }
  State s;
  s.linkType = pcap_datalink(p);
  const qv::tcp::Netdevice device = qv::tcp::DenormalizeBindings(argv[3], false, true, qv::tcp::kTestDevice);
  auto filter = qv::tcp::composeBPF(0, 0, 0, device, s.linkType);
  if (filter.err) {
    std::fprintf(stderr, "floor_prog: %s\n", filter.err.Message().c_str());
    return 1;
  }
  bpf_program prog{};
  if (pcap_compile(p, &prog, filter.value.text.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0 ||
      pcap_setfilter(p, &prog) != 0) {
    std::fprintf(stderr, "floor_prog: filter %s: %s\n", filter.value.text.c_str(), pcap_geterr(p));
    return 1;
  }
  pcap_freecode(&prog);
  if (pcap_loop(p, -1, parse ? Parse : Count, reinterpret_cast<u_char*>(&s)) == -1) {
    std::fprintf(stderr, "floor_prog: %s\n", pcap_geterr(p));
    return 1;
  }
  pcap_close(p);
  const double wall = qv::bench::Seconds(start);
  rusage ruEnd{};
  getrusage(RUSAGE_SELF, &ruEnd);
  auto sec = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  char split[96];
  std::snprintf(split, sizeof split, "user=%.3f sys=%.3f", sec(ruEnd.ru_utime) - sec(ruStart.ru_utime),
                sec(ruEnd.ru_stime) - sec(ruStart.ru_stime));
  const std::string name =
      std::string(parse ? "floor+parse+lookup" : "floor") + (bigBuffer ? " (1 MiB reads)" : "");
  qv::bench::PrintResult(name, s.frames, wall, qv::bench::CpuSeconds() - cpuStart, qv::bench::PeakRssKb(),
                         std::string(split) + (parse ? " segments=" + std::to_string(s.segments) +
                                                           " keys=" + std::to_string(s.conns.size())
                                                     : ""));
  return 0;
}
