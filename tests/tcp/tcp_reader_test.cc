/*
 * Tests TcpReader, which reads a tcpStream's saved segments as bytes from an Offset made of a
 * segment index and a byte within that segment's payload. A read, byte read or skip goes only as
 * far as the current run. A run is the segments that follow one another in sequence number,
 * wrapping past 2^32, and carry the same acknowledgement; a gap or a changed acknowledgement reads
 * as end of input. Seek, PayloadStats and SetOffset all work from the same offset, and SetOffset
 * panics outside the stream. The endpoint getters give address:port text, and GetOrigin is empty
 * for an empty stream.
 */
#include "tcp/tcp_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/panic.h"

namespace qv::tcp {
namespace {

// One segment to build: sequence number, acknowledgement and payload text.
struct Seg {
  std::uint32_t seq;
  std::uint32_t ack;
  std::string data;
};

// A stream of saved segments with the given sequence numbers, acknowledgements and payloads.
tcpStream MakeStream(const std::vector<Seg>& segs) {
  tcpStream s;
  for (const Seg& g : segs) {
    capture::TcpPacket p;
    p.Seq = g.seq;
    p.AckSeq = g.ack;
    p.Payload = std::span(reinterpret_cast<const std::uint8_t*>(g.data.data()), g.data.size());
    p.Save();
    s.packets.push_back(p);
  }
  return s;
}

// Reads byte by byte until the first error, which is dropped, so the result is the rest of the
// current run.
std::string ReadAllBytes(TcpReader& r) {
  std::string out;
  for (;;) {
    auto b = r.ReadByte();
    if (b.err) return out;
    out.push_back(static_cast<char>(b.value));
  }
}

// "abcd" "ef" contiguous, then "gh" after a gap, then "ij" contiguous with "gh" but another ack.
tcpStream GappedStream() {
  // Seq 104 follows 100 plus 4 bytes, but 110 does not follow 104 plus 2. The runs are therefore
  // "abcdef", then "gh" alone, because "ij" carries ack 8.
  return MakeStream({{100, 7, "abcd"}, {104, 7, "ef"}, {110, 7, "gh"}, {112, 8, "ij"}});
}

TEST(TcpReader, ReadStaysWithinTheRun) {
  tcpStream s = GappedStream();
  TcpReader r(s);
  std::uint8_t buf[10];
  // Asks for 10 bytes of a 6-byte run.
  auto got = r.Read(buf);
  EXPECT_EQ(got.value, 6u) << "the gap before seq 110 ends the run";
  EXPECT_TRUE(got.err.Is(EndOfInput()));
  EXPECT_EQ(std::string(buf, buf + 6), "abcdef");
  EXPECT_EQ(r.GetOffset(), (Offset{0, 0})) << "a short read does not move";

  got = r.Read(std::span(buf, 6));
  EXPECT_EQ(got.value, 6u);
  EXPECT_TRUE(got.err.IsNil());
  EXPECT_EQ(r.GetOffset(), (Offset{1, 2})) << "the end of a segment stays on that segment";

  // The next byte lies past the gap, so nothing is read.
  got = r.Read(std::span(buf, 1));
  EXPECT_EQ(got.value, 0u);
  EXPECT_TRUE(got.err.Is(EndOfInput()));
}

TEST(TcpReader, ReadCrossesSegmentsInsideARun) {
  tcpStream s = GappedStream();
  TcpReader r(s);
  std::uint8_t buf[3];
  ASSERT_TRUE(r.Read(buf).err.IsNil());
  EXPECT_EQ(std::string(buf, buf + 3), "abc");
  ASSERT_TRUE(r.Read(buf).err.IsNil());
  EXPECT_EQ(std::string(buf, buf + 3), "def");
  EXPECT_EQ(r.GetOffset(), (Offset{1, 2}));
}

TEST(TcpReader, ReadByteStopsAtGapsAndAckChanges) {
  tcpStream s = GappedStream();
  TcpReader r(s);
  EXPECT_EQ(ReadAllBytes(r), "abcdef");
  r.SetOffset(Offset{2, 0});
  EXPECT_EQ(ReadAllBytes(r), "gh") << "the next segment carries another acknowledgement";
  r.SetOffset(Offset{3, 2});
  EXPECT_TRUE(r.ReadByte().err.Is(EndOfInput()));
}

TEST(TcpReader, RunsFollowSequenceWrapAround) {
  // 0xfffffffe plus 2 bytes wraps to sequence 0, so the second segment continues the run.
  tcpStream s = MakeStream({{0xfffffffe, 1, "ab"}, {0, 1, "cd"}});
  TcpReader r(s);
  EXPECT_EQ(ReadAllBytes(r), "abcd");
}

TEST(TcpReader, SeekFromStartCurrentAndOtherWhence) {
  // One contiguous run of 10 bytes. Whence 1 skips from the current offset and whence 0 from the
  // start, so 10 from {0, 0} ends at {1, 5}.
  tcpStream s = MakeStream({{1, 1, "abcde"}, {6, 1, "fghij"}});
  TcpReader r(s);
  ASSERT_TRUE(r.Seek(10, 1).err.IsNil());
  EXPECT_EQ(r.GetOffset(), (Offset{1, 5}));

  auto got = r.Seek(4, 0);
  EXPECT_EQ(got.value, 4);
  EXPECT_TRUE(got.err.IsNil());
  EXPECT_EQ(r.GetOffset(), (Offset{0, 4}));

  // From {0, 4} only 6 of the 10 bytes are left.
  got = r.Seek(7, 1);
  EXPECT_EQ(got.value, 6) << "a short skip reports what could be skipped";
  EXPECT_TRUE(got.err.Is(EndOfInput()));
  EXPECT_EQ(r.GetOffset(), (Offset{0, 4})) << "and does not move";

  got = r.Seek(20, 0);
  EXPECT_TRUE(got.err.Is(EndOfInput()));
  EXPECT_EQ(r.GetOffset(), (Offset{0, 0})) << "whence 0 returns to the start even when the skip fails";

  ASSERT_TRUE(r.Seek(10, 1).err.IsNil());
  // Any other whence skips nothing and reports 0 with end of input.
  got = r.Seek(4, 2);
  EXPECT_EQ(got.value, 0);
  EXPECT_TRUE(got.err.Is(EndOfInput()));
  EXPECT_EQ(r.GetOffset(), (Offset{1, 5}));
}

TEST(TcpReader, PayloadStats) {
  struct Case {
    const char* name;
    Offset at;
    PayloadStatsResult want;
  };
  tcpStream s = GappedStream();
  // The three numbers are: segments from the offset on with unread bytes, those of them in the
  // current run, and that run's unread bytes. At {0, 4} the first segment is used up, so 3 remain
  // and the run is just "ef". At {1, 2} the gap leaves an empty run.
  const Case cases[] = {
      {"start", {0, 0}, {4, 2, 6}},
      {"inside the first segment", {0, 3}, {4, 2, 3}},
      {"end of the first segment", {0, 4}, {3, 1, 2}},
      {"end of the run", {1, 2}, {2, 0, 0}},
      {"after the gap", {2, 0}, {2, 1, 2}},
      {"last segment", {3, 1}, {1, 1, 1}},
      {"end of the last segment", {3, 2}, {0, 0, 0}},
      {"end of the stream", {4, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    TcpReader r(s);
    r.SetOffset(c.at);
    PayloadStatsResult got = r.PayloadStats();
    EXPECT_EQ(got.remaining, c.want.remaining) << c.name;
    EXPECT_EQ(got.runSegments, c.want.runSegments) << c.name;
    EXPECT_EQ(got.runBytes, c.want.runBytes) << c.name;
  }
}

TEST(TcpReader, InvalidOffsetsPanic) {
  struct Case {
    Offset at;
    const char* text;  // empty: valid
  };
  tcpStream s = MakeStream({{1, 1, "abc"}, {4, 1, "de"}});
  // With 2 segments, index 2 is valid only at byte 0, the end of the stream. An offset may equal a
  // payload's length but not exceed it.
  const Case cases[] = {
      {{0, 0}, ""},
      {{1, 2}, ""},
      {{2, 0}, ""},
      {{3, 0}, "validateStream ix=3 > len(packets)=2 ; ofs=0"},
      {{2, 1}, "validateStream ix=2 > len(packets)=2 ; ofs=1"},
      {{0, 4}, "validateStream ix=0 len(packets)=2 ; ofs=4 > len(payload)=3"},
  };
  for (const Case& c : cases) {
    TcpReader r(s);
    if (*c.text == '\0') {
      EXPECT_NO_THROW(r.SetOffset(c.at));
      EXPECT_EQ(r.GetOffset(), c.at);
      continue;
    }
    try {
      r.SetOffset(c.at);
      ADD_FAILURE() << "no panic for " << c.text;
    } catch (const Panic& p) {
      EXPECT_STREQ(p.what(), c.text);
    }
  }
}

TEST(TcpReader, EndpointsAndOffsetText) {
  tcpStream s = MakeStream({{1, 1, "abc"}});
  // The first octet sits in the low byte.
  s.packets[0].SrcAddr0 = 10 | 9u << 24;  // 10.0.0.9
  s.packets[0].Source = 40000;
  s.packets[0].DstAddr0 = 10 | 5u << 24;
  s.packets[0].Dest = 9200;
  TcpReader r(s);
  EXPECT_EQ(r.GetOrigin(), "10.0.0.9:40000");
  EXPECT_EQ(r.GetDestination(), "10.0.0.5:9200");
  EXPECT_EQ(Sprintf("%v", Offset{2, 7}), "{2 7}");
  tcpStream empty;
  EXPECT_EQ(TcpReader(empty).GetOrigin(), "");
}

TEST(TcpReader, EmptyStream) {
  tcpStream s;
  TcpReader r(s);
  std::uint8_t b[1];
  EXPECT_TRUE(r.Read(b).err.Is(EndOfInput()));
  // A zero-length read succeeds even with nothing to read.
  EXPECT_TRUE(r.Read(std::span(b, 0)).err.IsNil());
  EXPECT_TRUE(r.ReadByte().err.Is(EndOfInput()));
  PayloadStatsResult st = r.PayloadStats();
  EXPECT_EQ(st.remaining + st.runSegments + st.runBytes, 0u);
}

}  // namespace
}  // namespace qv::tcp
