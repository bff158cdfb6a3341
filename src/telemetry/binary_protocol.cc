/*
 * Builds one binary aggregator packet in a caller's buffer. A first pass measures the longest
 * leading run of observations that fits, and a second pass writes the big-endian header and the
 * records for exactly that run.
 */
#include "telemetry/binary_protocol.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qv::telemetry {

namespace {

template <typename T>
std::uint8_t* putBig(std::uint8_t* p, T v) {
  // Writes the most significant byte first and returns the position after the last byte written.
  // For a uint16_t 0x1234 the shifts are 8 then 0, so the bytes are 0x12 then 0x34.
  for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8) *p++ = static_cast<std::uint8_t>(v >> shift);
  return p;
}

}  // namespace

BinPacket encodeObservationsBinbuf(std::span<const Observation> obs, std::span<std::uint8_t> buf) {
  const std::size_t capacity = std::min<std::size_t>(buf.size(), 0xFFFF);
  std::size_t total = kBinHeaderSize;
  std::size_t count = 0;
  for (const Observation& o : obs) {
    if (o.Name.size() > kMaxBinNameLength) break;
    // Each record adds 10 bytes plus its name. With the 508-byte datagram buffer, three 20-byte
    // names take 16 + 3 * 30 = 106 bytes.
    const std::size_t next = total + kBinRecordOverhead + o.Name.size();
    if (next > capacity) break;
    total = next;
    ++count;
  }
  if (count == 0) return {};

  std::uint8_t* p = buf.data();
  p = putBig(p, static_cast<std::uint16_t>(total));
  p = putBig(p, static_cast<std::uint16_t>(count));
  // Host and time stamp come from the first observation only; those of the later ones are not
  // written.
  p = putBig(p, obs[0].Host);
  p = putBig(p, obs[0].Timestamp.Unix());
  for (const Observation& o : obs.first(count)) {
    // The double goes out as its raw 64-bit pattern, so the value travels big-endian with no
    // conversion.
    p = putBig(p, std::bit_cast<std::uint64_t>(o.Value));
    *p++ = static_cast<std::uint8_t>(o.Type);
    *p++ = static_cast<std::uint8_t>(o.Name.size());
    std::memcpy(p, o.Name.data(), o.Name.size());
    p += o.Name.size();
  }
  return {count, buf.first(total)};
}

}  // namespace qv::telemetry
