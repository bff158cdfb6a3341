/*
 * Checks PcapWriter by reading its files back with libpcap through ReadAll and by running tcpdump
 * on them, and checks that FrameBuilder reports bad addresses. Each writer lives in its own block,
 * so it is finished before the file is read. The snapshot length, a cut by the caller and an
 * explicit wire length each set a record's captured and wire lengths in a different way.
 */
#include "capture/pcap_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/panic.h"
#include "capture/capture_files.h"

namespace qv::capture {
namespace {

using testing::At;
using testing::ReadAll;
using testing::ScratchDir;

// Runs a shell command and returns everything it wrote to standard output, read in 4096-byte
// pieces until fread returns 0. If popen fails the result is empty, so any later find fails the
// expectation.
std::string run(const std::string& command) {
  std::string out;
  std::FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(PcapWriter, LibpcapReadsBackHeaderLengthsAndTimes) {
  ScratchDir dir;
  const std::string path = dir.File("w.pcap");
  const std::vector<std::uint8_t> big = FrameBuilder().Payload(std::string(1460, 'x')).Build();
  const std::vector<std::uint8_t> small = FrameBuilder().Build();
  {
    // Snapshot length 200: a longer frame is stored with only its first 200 bytes, while its wire
    // length stays the full frame size.
    PcapWriter w(path, kLinkTypeLinuxSll, 200);
    ASSERT_FALSE(w.Status());
    ASSERT_FALSE(w.Write(big, At(1700000000, 999999)));     // cut to the snapshot length
    ASSERT_FALSE(w.Write(small, At(1700000001, 5), 30));    // cut by the caller
    ASSERT_FALSE(w.WriteRecord(small, At(1700000002), 7));  // any wire length
    ASSERT_FALSE(w.Close());
  }
  int linkType = 0;
  auto frames = ReadAll(path, &linkType);
  EXPECT_EQ(linkType, kLinkTypeLinuxSll);
  ASSERT_EQ(frames.size(), 3u);
  // The 1460-byte payload makes big longer than 200, so caplen is 200 and len is big.size(). The
  // stored bytes are its first 200.
  EXPECT_EQ(frames[0].header.caplen, 200u);
  EXPECT_EQ(frames[0].header.len, big.size());
  EXPECT_EQ(frames[0].header.ts.tv_sec, 1700000000);
  EXPECT_EQ(frames[0].header.ts.tv_usec, 999999);
  EXPECT_TRUE(std::equal(frames[0].bytes.begin(), frames[0].bytes.end(), big.begin()));
  EXPECT_EQ(frames[1].header.caplen, 30u);
  EXPECT_EQ(frames[1].header.len, small.size());
  EXPECT_EQ(frames[1].header.ts.tv_usec, 5);
  // WriteRecord stores every byte of small yet records 7 as the wire length, even though 7 is
  // below the captured length.
  EXPECT_EQ(frames[2].header.caplen, small.size());
  EXPECT_EQ(frames[2].header.len, 7u);
}

TEST(PcapWriter, UnwritablePathIsAnError) {
  // The writer keeps the open failure: Status reports it, and each later Write returns it too.
  PcapWriter w("/nonexistent-dir/x.pcap", kLinkTypeEthernet);
  EXPECT_TRUE(w.Status());
  EXPECT_TRUE(w.Write(FrameBuilder().Build(), At(1)));
}

TEST(FrameBuilder, BadAddressIsAnError) {
  // TryBuild reports a bad address in err, whether an octet is out of range or an IPv4 text is
  // given to Ipv6; Build throws Panic instead.
  EXPECT_TRUE(FrameBuilder().Ipv4("10.0.0.300", "10.0.0.1").TryBuild().err);
  EXPECT_TRUE(FrameBuilder().Ipv6("10.0.0.1", "::1").TryBuild().err);
  EXPECT_THROW(FrameBuilder().Ipv4("x", "y").Build(), Panic);
}

// tcpdump is an independent reader: it must see our headers, lengths and checksums as we meant them.
TEST(PcapWriter, TcpdumpReadsWhatWeWrite) {
  ScratchDir dir;
  const std::string path = dir.File("t.pcap");
  {
    PcapWriter w(path, kLinkTypeEthernet);
    ASSERT_FALSE(w.Write(FrameBuilder()
                             .Ipv4("10.0.0.9", "10.0.0.5")
                             .Tcp(40000, 9200)
                             .Flags(kTcpSyn)
                             .Seq(1000)
                             .Ack(0)
                             .TcpOptions(4)
                             .Build(),
                         At(1700000000, 100)));
    ASSERT_FALSE(w.Write(FrameBuilder()
                             .Vlan(10)
                             .Vlan(20)
                             .Ipv4("10.0.0.5", "10.0.0.9")
                             .Tcp(9200, 40000)
                             .Flags(kTcpPsh | kTcpAck)
                             .Seq(5001)
                             .Ack(1001)
                             .Payload("HTTP/1.1 200 OK\r\n\r\n")
                             .Build(),
                         At(1700000000, 200)));
    ASSERT_FALSE(w.Write(FrameBuilder()
                             .Ipv6("2001:db8::1", "::1")
                             .Tcp(40001, 9200)
                             .Flags(kTcpFin | kTcpAck)
                             .PadTo(100)
                             .Build(),
                         At(1700000000, 300)));
  }
  // -e prints link-layer headers so the VLAN tags show, -v adds checksum checks, and 2>&1 brings
  // tcpdump's errors into the text printed on failure.
  const std::string out = run("tcpdump -nn -e -v -r " + path + " 2>&1");
  EXPECT_NE(out.find("10.0.0.9.40000 > 10.0.0.5.9200: Flags [S], cksum"), std::string::npos) << out;
  // TcpOptions(4) shows as four nop options, and a SYN without payload has length 0.
  EXPECT_NE(out.find("seq 1000, win 65535, options [nop,nop,nop,nop], length 0"), std::string::npos) << out;
  EXPECT_NE(out.find("vlan 10"), std::string::npos) << out;
  EXPECT_NE(out.find("vlan 20"), std::string::npos) << out;
  EXPECT_NE(out.find("10.0.0.5.9200 > 10.0.0.9.40000: Flags [P.]"), std::string::npos) << out;
  // The response payload is 19 bytes: 15 for the status line text and 4 for the two CR LF pairs.
  EXPECT_NE(out.find("length 19"), std::string::npos) << out;
  EXPECT_NE(out.find("2001:db8::1.40001 > ::1.9200: Flags [F.]"), std::string::npos) << out;
  EXPECT_EQ(out.find("incorrect"), std::string::npos) << out;  // every checksum is right
  EXPECT_EQ(out.find("truncated"), std::string::npos) << out;
}

}  // namespace
}  // namespace qv::capture
