/*
 * Tests for the Pcap wrapper and the packet sources built on it, mostly against a ten-frame
 * capture file written anew by the OfflinePcap fixture for each test. A fresh handle is opened per
 * test, and successive loops on one handle continue from where the last one stopped, which several
 * tests rely on for their expected counts. Other tests open broken files and pipe descriptors,
 * check handle behaviour after Close and on an activated handle, and exercise device listing, both
 * on the real host and through ConvertPcapInterfaces with a hand-built libpcap list.
 */
#include "capture/pcap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_files.h"
#include "capture/pcap_writer.h"
#include "capture/tcp_packet_generator.h"

namespace qv::capture {
namespace {

using testing::At;
using testing::ScratchDir;

std::string text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// Ten frames: TCP segments carrying "p0" .. "p7" from port 40000 to 9200 and, at positions 3 and 7,
// two UDP datagrams.
void writeTen(PcapWriter& w) {
  // The TCP counter is separate from i so payloads run p0 to p7 without gaps at the UDP positions,
  // and sequence numbers are 100 + that counter.
  int tcp = 0;
  for (int i = 0; i < 10; ++i) {
    FrameBuilder f;
    if (i == 3 || i == 7) {
      f.Udp(5353, 53).Payload("udp");
    } else {
      f.Tcp(40000, 9200).Seq(static_cast<std::uint32_t>(100 + tcp)).Payload("p" + std::to_string(tcp));
      ++tcp;
    }
    // Frame i is stamped i microseconds after the base second; an ASSERT failure here leaves only
    // writeTen.
    ASSERT_FALSE(w.Write(f.Build(), At(1700000000, i)));
  }
}

class OfflinePcap : public ::testing::Test {
 protected:
  // The writer is destroyed at the end of SetUp, before any test opens the file; its snaplen 4096
  // is read back by OpensAFileByName.
  void SetUp() override {
    path_ = dir_.File("ten.pcap");
    PcapWriter w(path_, kLinkTypeEthernet, 4096);
    writeTen(w);
  }
  // The result may be null; the failure is recorded with libpcap's message.
  std::unique_ptr<Pcap> open() {
    auto r = Pcap::OpenOffline(path_);
    EXPECT_FALSE(r.err) << r.err.Message();
    return std::move(r.value);
  }

  ScratchDir dir_;
  std::string path_;
};

TEST_F(OfflinePcap, OpensAFileByName) {
  auto h = open();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->FileName(), path_);
  EXPECT_EQ(h->Snaplen(), 4096);
  EXPECT_EQ(h->Datalink(), kLinkTypeEthernet);
}

// The two UDP frames are skipped, and every call receives the same record address.
TEST_F(OfflinePcap, AllocationFreeLoopReusesOneRecordAndSkipsUndecodableFrames) {
  auto h = open();
  std::vector<std::string> payloads;
  std::vector<const TcpPacket*> records;
  h->LoopWithCallbackAllocless(0, [&](TcpPacket& p) {
    payloads.push_back(text(p.Payload));
    records.push_back(&p);
    return false;
  });
  EXPECT_EQ(payloads, (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"}));
  EXPECT_EQ(std::count(records.begin(), records.end(), records.front()), 8);
}

// The count limits frames read, not records delivered. Frames 0-4 hold p0-p3 and a UDP frame,
// giving 4; the next loop starts at p4 and stops at p5, giving 2; count -1 reads frames 7-9 (UDP,
// p6, p7), giving 2.
TEST_F(OfflinePcap, LoopStopsAtTheCountOrWhenTheConsumerAsks) {
  auto h = open();
  int seen = 0;
  h->LoopWithCallbackAllocless(5, [&](TcpPacket&) { return ++seen, false; });
  EXPECT_EQ(seen, 4);  // five frames, one of them UDP

  seen = 0;
  h->LoopWithCallbackAllocless(0, [&](TcpPacket& p) {
    ++seen;
    return text(p.Payload) == "p5";
  });
  EXPECT_EQ(seen, 2);  // p4, p5; the loop returned at the consumer's request

  seen = 0;
  h->LoopWithCallbackAllocless(-1, [&](TcpPacket&) { return ++seen, false; });
  EXPECT_EQ(seen, 2);  // the rest of the file: p6, p7
}

// The sink form of the allocation-free loop: the same frames, the same reused record, the same stop.
TEST_F(OfflinePcap, SinkLoopSeesWhatTheCallbackLoopSeesAndStopsWhenAsked) {
  // Stops when the payload equals stopAt; an empty stopAt never matches a payload of the form pN,
  // so the loop then runs to its count or the end.
  struct Sink final : PacketSink {
    bool OnPacket(TcpPacket& p) override {
      payloads.push_back(text(p.Payload));
      records.insert(&p);
      return payloads.back() == stopAt;
    }
    std::string stopAt;
    std::vector<std::string> payloads;
    std::set<const TcpPacket*> records;
  } sink;
  auto h = open();
  sink.stopAt = "p2";
  h->LoopWithSinkAllocless(0, sink);
  EXPECT_EQ(sink.payloads, (std::vector<std::string>{"p0", "p1", "p2"}));
  sink.stopAt.clear();
  // Continues after p2: frames UDP, p3, p4 and p5 add three payloads; the set still holds one
  // address across both loops.
  h->LoopWithSinkAllocless(4, sink);  // four frames, one of them UDP
  EXPECT_EQ(sink.payloads, (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4", "p5"}));
  EXPECT_EQ(sink.records.size(), 1u);

  // Through the packet-source interface, and through its default form that any source inherits.
  struct Forwarding final : TcpPacketGenerator {
    // Forwarding leaves LoopWithSinkAllocless alone, so calling it on fwd reaches the inherited
    // default built on the overridden methods.
    explicit Forwarding(TcpPacketGenerator& inner) : inner(inner) {}
    Error BreakLoop() override { return inner.BreakLoop(); }
    void Close() override { inner.Close(); }
    int Datalink() override { return inner.Datalink(); }
    Result<TcpPacket> GetPacket() override { return inner.GetPacket(); }
    Result<Stat> GetStats() override { return inner.GetStats(); }
    void LoopWithCallback(int count, PacketConsumer c) override {
      inner.LoopWithCallback(count, std::move(c));
    }
    void LoopWithCallbackAllocless(int count, PacketConsumer c) override {
      inner.LoopWithCallbackAllocless(count, std::move(c));
    }
    Result<std::uint32_t> Setfilter(const std::string& e) override { return inner.Setfilter(e); }
    TcpPacketGenerator& inner;
  };
  LibpcapTcpPacketGenerator gen(open());
  Forwarding fwd(gen);
  sink.payloads.clear();
  sink.stopAt = "p3";
  fwd.LoopWithSinkAllocless(0, sink);
  EXPECT_EQ(sink.payloads, (std::vector<std::string>{"p0", "p1", "p2", "p3"}));
  sink.stopAt.clear();
  // gen shares the read position that fwd advanced to p3, so this call appends p4 to p7, giving 8
  // payloads in all.
  gen.LoopWithSinkAllocless(0, sink);
  EXPECT_EQ(sink.payloads.back(), "p7");
  EXPECT_EQ(sink.payloads.size(), 8u);
}

// Records from the allocating loop are marked Saved and keep their payload after the handle is
// closed; the sequence number of record i is 100 + i.
TEST_F(OfflinePcap, AllocatingLoopGivesRecordsThatOutliveTheFrame) {
  auto h = open();
  std::vector<TcpPacket> kept;
  h->LoopWithCallback(0, [&](TcpPacket& p) {
    kept.push_back(std::move(p));
    return false;
  });
  ASSERT_EQ(kept.size(), 8u);
  h->Close();  // libpcap's buffers are gone
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_TRUE(kept[i].Saved);
    EXPECT_EQ(text(kept[i].Payload), "p" + std::to_string(i));
    EXPECT_EQ(kept[i].Seq, 100 + i);
  }
}

// GetPacket passes over the UDP frames and reports EndOfInput at the end, after which libpcap's
// own next-frame call gives PCAP_ERROR_BREAK.
TEST_F(OfflinePcap, GeneratorPullsPastUndecodableFramesToTheEnd) {
  LibpcapTcpPacketGenerator gen(open());
  EXPECT_EQ(gen.Datalink(), kLinkTypeEthernet);
  std::vector<TcpPacket> got;
  for (;;) {
    auto r = gen.GetPacket();
    if (r.err) {
      EXPECT_TRUE(r.err.Is(EndOfInput())) << r.err.Message();
      break;
    }
    got.push_back(std::move(r.value));
  }
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(text(got[7].Payload), "p7");  // owned: the frame buffers have been reused since
  EXPECT_EQ(got[0].GetSrc(), "10.0.0.1:40000");
  EXPECT_EQ(gen.Handle().NextEx2().result, PCAP_ERROR_BREAK);
}

// A malformed expression is refused and not remembered. Filters lists every accepted expression in
// order, but the last one decides: "udp" passes only the datagrams, which do not decode, so
// nothing is delivered.
TEST_F(OfflinePcap, FilterSelectsFramesAndIsRemembered) {
  auto h = open();
  auto bad = h->Setfilter("tcp port");
  EXPECT_TRUE(bad.err);
  EXPECT_NE(bad.err.Message(), "");
  EXPECT_TRUE(h->Filters().empty());

  auto r = h->Setfilter("tcp and ip[2:2] > 0");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_GT(r.value, 0u);
  auto udp = h->Setfilter("udp");
  ASSERT_FALSE(udp.err) << udp.err.Message();
  EXPECT_EQ(h->Filters(), (std::vector<std::string>{"tcp and ip[2:2] > 0", "udp"}));
  int seen = 0;
  h->LoopWithCallbackAllocless(0, [&](TcpPacket&) { return ++seen, false; });
  EXPECT_EQ(seen, 0);  // only the UDP datagrams pass, and they do not decode
}

// On an activated handle the timeout and snaplen setters fail with libpcap code -4 and leave the
// values unchanged; a negative buffer size is refused with its own message rather than a code.
TEST_F(OfflinePcap, SettersOnAnOpenHandleFailWithTheLibpcapCode) {
  auto h = open();
  Error err = h->SetTimeout(250);
  EXPECT_EQ(err.Message(), "(errnum=-4)");  // already activated
  EXPECT_EQ(h->Timeout(), 0);
  EXPECT_EQ(h->SetBufferSize(-1).Message(), "negative buffer size");
  EXPECT_EQ(h->SetSnaplen(100).Message(), "(errnum=-4)");
  EXPECT_EQ(h->Snaplen(), 4096);
}

// Closing twice is allowed; afterwards each operation reports an error, while Datalink still gives
// the value seen while open.
TEST_F(OfflinePcap, ClosedHandleRefusesQuietly) {
  auto h = open();
  h->Close();
  h->Close();
  EXPECT_TRUE(h->BreakLoop());
  EXPECT_TRUE(h->Getstats().err);
  EXPECT_TRUE(h->Setfilter("tcp").err);
  EXPECT_EQ(h->NextEx2().result, PCAP_ERROR);
  EXPECT_EQ(h->Datalink(), kLinkTypeEthernet);
}

TEST_F(OfflinePcap, FileStatisticsAreAnError) {
  auto h = open();
  EXPECT_TRUE(h->Getstats().err);
}

// A missing file returns a handle with no libpcap handle inside, whose Datalink is -1, and an
// error naming the file; an empty name with descriptor -1 returns no handle.
TEST(PcapOpen, BadFilesGiveLibpcapsMessage) {
  ScratchDir dir;
  auto missing = Pcap::OpenOffline(dir.File("missing.pcap"));
  EXPECT_TRUE(missing.err);
  EXPECT_NE(missing.err.Message().find("missing.pcap"), std::string::npos) << missing.err.Message();
  ASSERT_NE(missing.value, nullptr);  // the handle comes back, without a libpcap handle
  EXPECT_EQ(missing.value->Datalink(), -1);

  std::ofstream(dir.File("junk.pcap")) << "this is not a capture file at all";
  auto junk = Pcap::OpenOffline(dir.File("junk.pcap"));
  EXPECT_TRUE(junk.err);

  auto none = Pcap::OpenOffline("", -1);
  EXPECT_TRUE(none.err);
  EXPECT_EQ(none.value, nullptr);
}

// A capture stream from a pipe whose read end is non-blocking: the handle switches it to blocking,
// reads every frame up to the writer's close, and leaves the caller's descriptor open.
TEST(PcapOpen, ReadsACaptureStreamFromAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  // The writer runs on its own thread so the reader can open and read while frames are written;
  // the inner block destroys the writer before close, and that close ends the stream.
  std::thread writer([wfd = fds[1]] {
    {
      PcapWriter w(wfd, kLinkTypeEthernet);
      writeTen(w);
    }
    close(wfd);
  });
  auto r = Pcap::OpenOffline("", fds[0]);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.value->FileName(), "");
  // OpenOffline cleared O_NONBLOCK on the read end.
  EXPECT_EQ(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
  int seen = 0;
  r.value->LoopWithCallbackAllocless(0, [&](TcpPacket&) { return ++seen, false; });
  writer.join();
  EXPECT_EQ(seen, 8);
  r.value->Close();
  // F_GETFD succeeding shows the descriptor is still open after Close, so the test closes it
  // itself.
  EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
  close(fds[0]);
}

TEST(PcapOpen, PipeWithoutACaptureStreamFails) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "nonsense", 8), 8);
  close(fds[1]);
  // The stream is not a capture file: an error, no handle, and the caller's descriptor left open.
  auto r = Pcap::OpenOffline("", fds[0]);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.value, nullptr);
  EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
  close(fds[0]);
}

TEST(PcapLive, ActivatingAnAbsentDeviceFails) {
  // Creating a handle for an unknown name may succeed, keeping the name and reporting Datalink -1;
  // the error then comes from Activate, and Datalink stays -1.
  auto r = Pcap::Create("qv-no-such-if0");
  ASSERT_NE(r.value, nullptr);
  EXPECT_EQ(r.value->Device(), "qv-no-such-if0");
  EXPECT_EQ(r.value->Datalink(), -1);
  Error err = r.err ? r.err : r.value->Activate();
  EXPECT_TRUE(err);
  EXPECT_EQ(r.value->Datalink(), -1);
}

// Runs against the host's real interfaces: each listed one must be up and have at least one 4- or
// 16-byte address, and "lo" must be among them. FindOneDev reports an unknown name as EndOfInput.
TEST(FindAllDevs, ListsLoopbackWithItsAddressesAndLeavesOutDevicesWithoutAny) {
  auto r = Pcap::FindAllDevs();
  ASSERT_FALSE(r.err) << r.err.Message();
  const Interface* lo = nullptr;
  for (const Interface& itf : r.value) {
    EXPECT_NE(itf.Name, "any");  // the pseudo-device has no address
    EXPECT_FALSE(itf.Addresses.empty()) << itf.Name;
    for (const auto& a : itf.Addresses) EXPECT_TRUE(a.size() == 4 || a.size() == 16) << itf.Name;
    EXPECT_NE(itf.Flags & kInterfaceUp, 0u);
    if (itf.Name == "lo") lo = &itf;
  }
  ASSERT_NE(lo, nullptr);
  EXPECT_NE(lo->Flags & kInterfaceLoopback, 0u);
  EXPECT_EQ(lo->HardwareAddr, (std::array<std::uint8_t, 6>{0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50}));
  const std::vector<std::uint8_t> localhost = {127, 0, 0, 1};
  EXPECT_NE(std::find(lo->Addresses.begin(), lo->Addresses.end(), localhost), lo->Addresses.end());

  auto one = Pcap::FindOneDev("lo");
  ASSERT_FALSE(one.err);
  EXPECT_EQ(one.value.Name, "lo");
  EXPECT_TRUE(Pcap::FindOneDev("qv-no-such-if0").err.Is(EndOfInput()));
}

// libpcap's list as the converter sees it, built by hand for the shapes a host may not have.
TEST(FindAllDevs, ConvertsTheLibpcapList) {
  // The list runs eth0, link0, lo, an empty name, then eth9; lo's address chain holds a
  // packet-family entry followed by ::1.
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(0x0a000005);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr.s6_addr[15] = 1;
  sockaddr link{};
  link.sa_family = AF_PACKET;

  pcap_addr_t a6{nullptr, reinterpret_cast<sockaddr*>(&v6), nullptr, nullptr, nullptr};
  pcap_addr_t aLink{&a6, &link, nullptr, nullptr, nullptr};
  pcap_addr_t a4{nullptr, reinterpret_cast<sockaddr*>(&v4), nullptr, nullptr, nullptr};
  pcap_addr_t onlyLink{nullptr, &link, nullptr, nullptr, nullptr};
  // Arrays rather than literals, because the libpcap structures hold non-const char pointers.
  char eth0[] = "eth0", desc[] = "first", lo[] = "lo", linkOnly[] = "link0", empty[] = "", after[] = "eth9";
  pcap_if_t last{nullptr, after, nullptr, &a4, 0};
  pcap_if_t third{&last, empty, nullptr, &a4, 0};
  pcap_if_t second{&third, lo, nullptr, &aLink, PCAP_IF_LOOPBACK | PCAP_IF_UP};
  pcap_if_t noAddr{&second, linkOnly, nullptr, &onlyLink, 0};
  pcap_if_t first{&noAddr, eth0, desc, &a4, 0};

  // link0 has only a packet-family address and is dropped; the empty name ends conversion, so eth9
  // is never reached. eth0 comes out up with flags 0 and an all-0xff hardware address; lo keeps
  // only its IPv6 address.
  std::vector<Interface> got = ConvertPcapInterfaces(&first);
  ASSERT_EQ(got.size(), 2u);  // link0 has no IP address; the empty name ends the list
  EXPECT_EQ(got[0].Name, "eth0");
  EXPECT_EQ(got[0].Description, "first");
  EXPECT_EQ(got[0].HardwareAddr, (std::array<std::uint8_t, 6>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(got[0].Flags, kInterfaceUp);
  EXPECT_EQ(got[0].Addresses, (std::vector<std::vector<std::uint8_t>>{{10, 0, 0, 5}}));
  EXPECT_EQ(got[1].Name, "lo");
  EXPECT_EQ(got[1].Description, "");
  EXPECT_EQ(got[1].Flags, kInterfaceUp | kInterfaceLoopback);
  ASSERT_EQ(got[1].Addresses.size(), 1u);
  EXPECT_EQ(got[1].Addresses[0].size(), 16u);
  EXPECT_EQ(got[1].Addresses[0][15], 1);
}

}  // namespace
}  // namespace qv::capture
