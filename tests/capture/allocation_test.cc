// The capture path allocates nothing per frame: a global operator new counts every heap allocation
// while the allocation-free loop decodes a capture of many kinds of frame.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "capture/capture_files.h"
#include "capture/pcap.h"
#include "capture/pcap_writer.h"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// Kept out of line so that the compiler does not pair an inlined malloc with the free below.
[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qv::capture {
namespace {

TEST(AllocationFreeLoop, DecodingAllocatesNothingPerFrame) {
  testing::ScratchDir dir;
  const std::string path = dir.File("mix.pcap");
  constexpr int kFrames = 3000;
  {
    PcapWriter w(path, kLinkTypeEthernet, 1500);
    for (int i = 0; i < kFrames; ++i) {
      FrameBuilder f;
      switch (i % 6) {
        case 0:
          f.Flags(kTcpSyn);
          break;
        case 1:
          f.Vlan(10).Vlan(20).Payload(std::string(static_cast<std::size_t>(i % 1400), 'x'));
          break;
        case 2:
          f.Ipv6("2001:db8::1", "::1").Payload("six");
          break;
        case 3:
          f.Udp(53, 53).Payload("dns");
          break;  // invip4
        case 4:
          f.Payload(std::string(1600, 'y'));
          break;  // short: cut by the snapshot length
        default:
          f.PadTo(60);
          break;
      }
      ASSERT_FALSE(w.Write(f.Build(), testing::At(1700000000, i)));
    }
  }
  auto h = Pcap::OpenOffline(path);
  ASSERT_FALSE(h.err) << h.err.Message();
  std::uint64_t bytes = 0;
  int delivered = 0;
  PacketConsumer consumer = [&](TcpPacket& p) {
    bytes += p.Payload.size();
    ++delivered;
    return false;
  };

  const std::uint64_t before = g_allocations.load();
  h.value->LoopWithCallbackAllocless(0, consumer);
  const std::uint64_t allocations = g_allocations.load() - before;

  EXPECT_EQ(delivered, kFrames / 6 * 4);
  EXPECT_GT(bytes, 0u);
  EXPECT_EQ(allocations, 0u);

  // The counter does see allocations: the allocating loop saves a copy of every non-empty payload.
  auto again = Pcap::OpenOffline(path);
  ASSERT_FALSE(again.err);
  const std::uint64_t before2 = g_allocations.load();
  again.value->LoopWithCallback(0, [](TcpPacket&) { return false; });
  EXPECT_GE(g_allocations.load() - before2, static_cast<std::uint64_t>(kFrames / 6 * 2));
}

}  // namespace
}  // namespace qv::capture
