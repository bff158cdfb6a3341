#pragma once
// The binary packet format spoken with the aggregator agent, and its encoder.
//
// A packet carries a run of observations that share host and time stamp, all numbers big-endian:
//
//   offset 0   2 bytes  total length of the packet, header included
//          2   2 bytes  number of observation records
//          4   8 bytes  host identifier (of the first observation)
//         12   4 bytes  time stamp, Unix seconds (of the first observation)
//         16   ...      the records, back to back
//
// and each record is: 8 bytes value (IEEE 754 double), 1 byte type letter, 1 byte name length, the
// name (not terminated).

#include <cstddef>
#include <cstdint>
#include <span>

#include "telemetry/sample.h"

namespace qv::telemetry {

inline constexpr std::size_t kBinHeaderSize = 16;
inline constexpr std::size_t kBinRecordOverhead = 10;  // value, type and name length
// A name travels with a one-byte length. Longer names cannot be encoded: the senders leave such
// points out (and count them) rather than truncate them into another metric's name.
inline constexpr std::size_t kMaxBinNameLength = 255;
// Buffer capacities: datagrams stay below any path's fragmentation limit; stream packets are larger.
inline constexpr std::size_t kPacketBufferSize = 508;
inline constexpr std::size_t kStreamBufferSize = 7735;

// What encodeObservationsBinbuf produced: how many observations it took and the packet (a view of
// the caller's buffer).
struct BinPacket {
  std::size_t count = 0;
  std::span<const std::uint8_t> bytes;
};

// Encodes the longest leading run of `obs` that fits into `buf` as one packet written from the start
// of `buf`: 16 header bytes plus 10 + name length per observation, stopping before the first one that
// would pass the capacity (at most 65535 bytes count, as the length field allows) or whose name is
// longer than 255 bytes. Returns a count of 0 and writes nothing when not even the first one fits.
BinPacket encodeObservationsBinbuf(std::span<const Observation> obs, std::span<std::uint8_t> buf);

}  // namespace qv::telemetry
