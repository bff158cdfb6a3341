// Frame decoding cost and the allocation-free capture loop.
//
// BM_Decode: one in-memory frame decoded again and again (ns per frame, by frame kind).
// BM_AllocationFreeLoop: a writer-made capture file of 200000 frames (5% UDP, which fails decoding)
// read through Pcap's allocation-free loop; reports frames/s and the heap allocations per frame
// counted by the shared global operator new (alloc_counter.h) while the loop runs (file open excluded).

#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "capture/pcap.h"
#include "capture/pcap_writer.h"
#include "capture/tcp_packet.h"


namespace qv::capture {
namespace {

// Kinds 0 to 3 build TCP frames; any other kind builds a UDP frame, which decoding rejects. Kind 3
// has a cooked header instead of an Ethernet one.
FrameBuilder frameOfKind(int kind) {
  const std::string payload(200, 'q');
  switch (kind) {
    case 0:
      return FrameBuilder().Ethernet().Flags(kTcpPsh | kTcpAck).Payload(payload);
    case 1:
      return FrameBuilder().Ethernet().Vlan(10).Vlan(20).Flags(kTcpPsh | kTcpAck).Payload(payload);
    case 2:
      return FrameBuilder().Ethernet().Ipv6("2001:db8::1", "2001:db8::2").Payload(payload);
    case 3:
      return FrameBuilder().Cooked().Payload(payload);
    default:
      return FrameBuilder().Ethernet().Udp(53, 53).Payload(payload);
  }
}

// Indexed by kind, so the order must follow the cases of frameOfKind and DenseRange(0, 4).
const char* kKindNames[] = {"eth_ipv4", "eth_2vlan_ipv4", "eth_ipv6", "sll_ipv4", "eth_udp_rejected"};

void BM_Decode(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::vector<std::uint8_t> frame = frameOfKind(kind).Build();
  // The cooked frame of kind 3 is only decodable as Linux SLL; every other kind is Ethernet.
  const int linkType = kind == 3 ? kLinkTypeLinuxSll : kLinkTypeEthernet;
  pcap_pkthdr header{};
  header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
  // A single record is reused for every call, as the allocation-free decoder fills the caller's
  // packet.
  TcpPacket packet;
  for (auto _ : state) {
    benchmark::DoNotOptimize(NewPacketAllocless(header, frame.data(), linkType, packet));
    benchmark::DoNotOptimize(packet.Payload.size());
  }
  state.SetLabel(kKindNames[kind]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decode)->DenseRange(0, 4);

constexpr int kFrames = 200000;

// Built once per process by the static initializer, on first call, and then shared by all runs.
// Frame i is UDP when i % 20 == 19 (one in twenty); otherwise it is kind i % 3, so cooked frames
// never appear in this Ethernet file. The payload is i % 700 bytes long: frame 705 is kind 0 with
// 5 bytes.
std::string captureFile() {
  static const std::string path = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    const std::string file = templ + "/decode.pcap";
    PcapWriter w(file, kLinkTypeEthernet);
    for (int i = 0; i < kFrames; ++i) {
      FrameBuilder f = frameOfKind(i % 20 == 19 ? 4 : i % 3);
      f.Seq(static_cast<std::uint32_t>(i)).Payload(std::string(static_cast<std::size_t>(i % 700), 'd'));
      if (w.Write(f.Build(), PacketTime(std::chrono::microseconds(1700000000000000LL + i)))) std::abort();
    }
    if (w.Close()) std::abort();
    // At exit, removes the whole temporary directory made by mkdtemp, not only the file.
    std::atexit([] { std::filesystem::remove_all(std::filesystem::path(captureFile()).parent_path()); });
    return file;
  }();
  return path;
}

// The file is reopened in each timed iteration. Allocations are counted only around the loop call,
// so those made by the open are left out.
void BM_AllocationFreeLoop(benchmark::State& state) {
  const std::string file = captureFile();
  std::uint64_t frames = 0;
  std::uint64_t allocations = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto h = Pcap::OpenOffline(file);
    if (h.err) {
      state.SkipWithError(h.err.Message().c_str());
      return;
    }
    // Summing into bytes, which DoNotOptimize keeps live, stops the compiler from dropping the
    // per-frame work.
    PacketConsumer consumer = [&bytes](TcpPacket& p) {
      bytes += p.Payload.size() + p.HeaderLen;
      return false;
    };
    const std::uint64_t before = qv::bench::Allocations();
    h.value->LoopWithCallbackAllocless(0, consumer);
    allocations += qv::bench::Allocations() - before;
    // kFrames counts every frame read, including the rejected UDP ones.
    frames += kFrames;
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
  state.counters["allocs_per_frame"] = static_cast<double>(allocations) / static_cast<double>(frames);
  // A rate inverted gives time per frame: for example, 200000 frames in 0.1 s reports 500 ns.
  state.counters["ns_per_frame"] = benchmark::Counter(
      static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Each iteration reads the whole file, hence milliseconds.
BENCHMARK(BM_AllocationFreeLoop)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::capture
