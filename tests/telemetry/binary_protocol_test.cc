/*
 * Checks encodeObservationsBinbuf, which packs a leading run of observations into a caller's
 * buffer as one packet. The packet is a 16-byte header (2-byte total length, 2-byte record count,
 * 8-byte host, 4-byte time, all big-endian) followed by records. Each record is an 8-byte
 * big-endian double, a type byte, a length byte and the name. Each test decodes the returned bytes
 * with DecodePacket to confirm they form a consistent packet.
 */
#include "telemetry/binary_protocol.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "telemetry_peers.h"

namespace qv::telemetry {
namespace {

using testing::DecodePacket;
using testing::WirePoint;

// The host has a distinct byte in each position, so the expected header shows its byte order
// directly.
Observation obs(std::string name, double value, char type = kTypeGauge) {
  return Observation{0x0102030405060708ULL, std::move(name), value, type, host::Ts(0x5FEE6600), 0};
}

TEST(BinaryProtocolTest, TwoObservationsMakeThe41BytePacketOfTheFormat) {
  std::vector<Observation> in = {obs("ab", 1.5, kTypeCount), obs("xyz", -2, kTypeDuration)};
  std::array<std::uint8_t, kPacketBufferSize> buf{};
  BinPacket p = encodeObservationsBinbuf(in, buf);
  ASSERT_EQ(p.count, 2u);
  ASSERT_EQ(p.bytes.size(), 41u);  // 16 + (10 + 2) + (10 + 3)
  // Header and first record byte by byte: 1.5 is 0x3FF8000000000000.
  const std::vector<std::uint8_t> head = {0x00, 0x29, 0x00, 0x02, 1, 2, 3, 4, 5, 6, 7,   8, 0x5F, 0xEE,
                                          0x66, 0x00, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0, 'c', 2, 'a',  'b'};
  EXPECT_EQ(std::vector<std::uint8_t>(p.bytes.begin(), p.bytes.begin() + head.size()), head);
  auto decoded = DecodePacket(p.bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->host, 0x0102030405060708ULL);
  EXPECT_EQ(decoded->ts, 0x5FEE6600u);
  EXPECT_EQ(decoded->points, (std::vector<WirePoint>{{"ab", 1.5, 'c'}, {"xyz", -2, 't'}}));
}

TEST(BinaryProtocolTest, TakesTheLongestLeadingRunThatFits) {
  std::vector<Observation> in;
  // Names of 20 bytes make every record 30 bytes, and the value i marks each observation's
  // position.
  for (int i = 0; i < 40; ++i) in.push_back(obs(std::string(20, static_cast<char>('a' + i % 26)), i));
  std::array<std::uint8_t, kPacketBufferSize> buf{};

  // 16 + 16 x 30 = 496 bytes; a 17th would make 526.
  BinPacket p = encodeObservationsBinbuf(in, buf);
  EXPECT_EQ(p.count, 16u);
  EXPECT_EQ(p.bytes.size(), 496u);
  auto decoded = DecodePacket(p.bytes);
  ASSERT_TRUE(decoded);
  // The last value is 15, so the packet holds observations 0 to 15 in order, not just any 16 that
  // fit.
  EXPECT_EQ(decoded->points.back().value, 15);

  // A capacity met exactly is still a fit.
  std::vector<std::uint8_t> exact(496);
  EXPECT_EQ(encodeObservationsBinbuf(in, exact).count, 16u);
  std::vector<std::uint8_t> oneShort(495);
  // 495 bytes leave room for 16 + 15 x 30 = 466 bytes only, one record fewer.
  EXPECT_EQ(encodeObservationsBinbuf(in, oneShort).count, 15u);
}

TEST(BinaryProtocolTest, NothingFitsGivesZeroAndWritesNothing) {
  // The one record takes 10 + 200 = 210 bytes, which with the header exceeds the 100-byte buffer.
  std::vector<Observation> in = {obs(std::string(200, 'n'), 1)};
  std::vector<std::uint8_t> small(100, 0xEE);
  BinPacket p = encodeObservationsBinbuf(in, small);
  EXPECT_EQ(p.count, 0u);
  EXPECT_TRUE(p.bytes.empty());
  // The 0xEE fill survives, so not even a header is written when no record fits.
  EXPECT_EQ(small, std::vector<std::uint8_t>(100, 0xEE));
  EXPECT_EQ(encodeObservationsBinbuf({}, small).count, 0u);
}

TEST(BinaryProtocolTest, NamesLongerThanTheLengthByteNeverReachAPacket) {
  std::array<std::uint8_t, kStreamBufferSize> buf{};
  std::vector<Observation> in = {obs("before", 1), obs(std::string(256, 'x'), 2), obs("after", 3)};
  BinPacket p = encodeObservationsBinbuf(in, buf);
  // Encoding stops at the 256-byte name, which the length byte cannot hold, so "after" is not
  // taken although it would fit.
  ASSERT_EQ(p.count, 1u);
  auto decoded = DecodePacket(p.bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->points, (std::vector<WirePoint>{{"before", 1, 'g'}}));

  std::vector<Observation> first = {obs(std::string(256, 'x'), 2)};
  EXPECT_EQ(encodeObservationsBinbuf(first, buf).count, 0u);
  std::vector<Observation> longest = {obs(std::string(255, 'x'), 2)};
  p = encodeObservationsBinbuf(longest, buf);
  ASSERT_EQ(p.count, 1u);
  decoded = DecodePacket(p.bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->points[0].name.size(), 255u);
}

TEST(BinaryProtocolTest, ABufferBeyondTheLengthFieldStillGivesConsistentPackets) {
  std::vector<Observation> in;
  for (int i = 0; i < 3000; ++i) in.push_back(obs(std::string(20, 'q'), i));
  std::vector<std::uint8_t> huge(200000);
  BinPacket p = encodeObservationsBinbuf(in, huge);
  // The 2-byte length caps a packet at 0xFFFF bytes: (65535 - 16) / 30 = 2183 records, 65506
  // bytes, far below what the buffer could hold.
  EXPECT_EQ(p.count, (0xFFFFu - 16) / 30);
  EXPECT_TRUE(DecodePacket(p.bytes));
}

}  // namespace
}  // namespace qv::telemetry
