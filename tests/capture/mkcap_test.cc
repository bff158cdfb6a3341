// The mkcap tool: a text description in, a capture file out, read back with libpcap and our decoder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "capture/capture_files.h"
#include "capture/frame_text.h"
#include "capture/tcp_packet.h"

namespace qv::capture {
namespace {

using testing::At;
using testing::ReadAll;
using testing::ScratchDir;

// The tool's path comes from the QV_BINARY_DIR environment variable.
std::string mkcap() { return std::string(std::getenv("QV_BINARY_DIR")) + "/tools/mkcap/mkcap"; }

// Each call overwrites in.txt and err.txt in the scratch directory; the result is the tool's exit
// status, or -1 if it did not exit normally.
int runMkcap(const ScratchDir& dir, const std::string& args, const std::string& description) {
  std::ofstream(dir.File("in.txt")) << description;
  const std::string cmd = mkcap() + " " + args + " " + dir.File("in.txt") + " 2>" + dir.File("err.txt");
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// Lines read as time, link, source, destination, flags, sequence, acknowledgement, an optional
// payload and key=value options; the comment and blank lines produce no frames, leaving eight.
TEST(Mkcap, WritesTheDescribedConversation) {
  ScratchDir dir;
  const std::string out = dir.File("c.pcap");
  ASSERT_EQ(
      runMkcap(
          dir, "-o " + out,
          "# handshake, request, padded ack, truncated and malformed frames\n"
          "1700000000.000100 eth 10.0.0.9:40000 10.0.0.5:9200 S 1000 0 optlen=4\n"
          "\n"
          "1700000000.000200 eth.vlan10.tag0x88a8:20 10.0.0.5:9200 10.0.0.9:40000 SA 5000 1001\n"
          "1700000000.000300 eth [2001:db8::1]:40000 [::1]:9200 PA 1001 5001 \"GET / \\\"x\\\"\\r\\n\\x00\"\n"
          "1700000000.5 eth 10.0.0.9:40000 10.0.0.5:9200 A 1 2 - padto=60\n"
          "1700000001 eth 10.0.0.9:40000 10.0.0.5:9200 PA 1 2 fill=1400 caplen=96\n"
          "1700000002 eth 10.0.0.9:40000 10.0.0.5:53 - 1 2 \"q\" proto=udp\n"
          "1700000003 eth 10.0.0.9:40000 10.0.0.5:9200 A 1 2 iplen=39\n"
          "1700000004 eth 10.0.0.9:40000 10.0.0.5:9200 A 1 2 wirelen=30\n"),
      0);
  int linkType = 0;
  auto frames = ReadAll(out, &linkType);
  ASSERT_EQ(linkType, kLinkTypeEthernet);
  ASSERT_EQ(frames.size(), 8u);
  // Expected decoder verdicts in frame order: caplen=96 gives kShort, the UDP datagram kInvIp4,
  // iplen=39 kInv4 and wirelen=30 kLong.
  const PktDecodeStatus want[] = {PktDecodeStatus::kOk,   PktDecodeStatus::kOk,    PktDecodeStatus::kOk,
                                  PktDecodeStatus::kOk,   PktDecodeStatus::kShort, PktDecodeStatus::kInvIp4,
                                  PktDecodeStatus::kInv4, PktDecodeStatus::kLong};
  // Each frame's bytes are exactly its captured length, so a decoder read past them shows up under
  // AddressSanitizer.
  TcpPacket p[8];
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(ToString(NewPacketAllocless(frames[i].header, frames[i].bytes.data(), linkType, p[i])),
              ToString(want[i]))
        << "frame " << i;
  }
  EXPECT_EQ(p[0].Flags, kTcpSyn);
  EXPECT_EQ(p[0].Seq, 1000u);
  // 44 = 20 (IPv4) + 20 (TCP) + optlen=4.
  EXPECT_EQ(p[0].HeaderLen, 44);
  EXPECT_EQ(p[1].GetSrc(), "10.0.0.5:9200");
  EXPECT_EQ(p[1].Flags, kTcpSyn | kTcpAck);
  EXPECT_EQ(p[1].AckSeq, 1001u);
  EXPECT_EQ(p[2].GetDst(), "[::1]:9200");
  // The escapes decode to 12 bytes: "GET / " (6), quote-x-quote (3), CR LF (2) and a NUL, which is
  // why the expected string is built with an explicit length.
  EXPECT_EQ(text(p[2].Payload), std::string("GET / \"x\"\r\n\0", 12));
  // The fractional time .5 becomes 500000 microseconds.
  EXPECT_EQ(p[3].Timestamp, At(1700000000, 500000));
  // padto=60 makes the wire length 60 while the decoded payload stays empty.
  EXPECT_EQ(frames[3].header.len, 60u);
  EXPECT_TRUE(p[3].Payload.empty());
  // fill=1400 makes a long payload, and caplen=96 cuts the captured part to 96 bytes.
  EXPECT_EQ(frames[4].header.caplen, 96u);
}

// Without -l the link type follows the first frame; with -l null and -s 64 the option decides it
// and 64 caps the captured length of a 100-byte fill.
TEST(Mkcap, LinkTypeFromTheOptionOrTheFirstFrame) {
  ScratchDir dir;
  ASSERT_EQ(runMkcap(dir, "-o " + dir.File("a.pcap"), "1 sll.vlan7 10.0.0.1:1 10.0.0.2:2 S 1 0\n"), 0);
  int linkType = 0;
  auto frames = ReadAll(dir.File("a.pcap"), &linkType);
  EXPECT_EQ(linkType, kLinkTypeLinuxSll);
  ASSERT_EQ(frames.size(), 1u);
  TcpPacket p;
  EXPECT_EQ(NewPacketAllocless(frames[0].header, frames[0].bytes.data(), linkType, p), PktDecodeStatus::kOk);

  ASSERT_EQ(
      runMkcap(dir, "-l null -s 64 -o " + dir.File("b.pcap"), "1 null [::1]:1 [::1]:2 PA 1 0 fill=100\n"), 0);
  frames = ReadAll(dir.File("b.pcap"), &linkType);
  EXPECT_EQ(linkType, kLinkTypeNull);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.caplen, 64u);
}

TEST(Mkcap, RejectsBadLinesWithTheirNumber) {
  ScratchDir dir;
  const struct {
    std::string line;
    std::string message;
  } cases[] = {
      {"1 eth 10.0.0.1:1 10.0.0.2:2 S 1\n", "want time link"},
      {"x eth 10.0.0.1:1 10.0.0.2:2 S 1 0\n", "bad time"},
      {"1 tokenring 10.0.0.1:1 10.0.0.2:2 S 1 0\n", "bad link"},
      {"1 eth 10.0.0.1 10.0.0.2:2 S 1 0\n", "bad source"},
      {"1 eth 10.0.0.1:1 [::1]:2 S 1 0\n", "different IP versions"},
      {"1 eth 10.0.0.1:1 10.0.0.2:2 SX 1 0\n", "bad flags"},
      {"1 eth 10.0.0.1:1 10.0.0.2:2 S 1 0 \"open\n", "unterminated"},
      {"1 eth 10.0.0.1:1 10.0.0.2:2 S 1 0 colour=red\n", "unknown key"},
      {"1 eth 10.0.0.1:1 10.0.0.999:2 S 1 0\n", "bad destination address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The same output path is reused for every case.
    EXPECT_EQ(runMkcap(dir, "-o " + dir.File("bad.pcap"), "# first line\n" + c.line), 1);
    std::ifstream err(dir.File("err.txt"));
    std::string message((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    EXPECT_NE(message.find("line 2:"), std::string::npos) << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
  EXPECT_EQ(runMkcap(dir, "", ""), 2);  // no output file
}

}  // namespace
}  // namespace qv::capture
