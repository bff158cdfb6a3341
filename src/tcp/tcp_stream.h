#pragma once
// tcpStream: the buffered segments of one direction of a connection, ordered by sequence number,
// holding at most one message (request or response) at a time.

#include <cstdint>
#include <vector>

#include "capture/tcp_packet.h"

namespace qv::tcp {

// Every segment in a stream carries payload. Segments that stay buffered are saved copies; the head
// of a message that the handler answers at once is held only for the duration of that call, as a
// view into the capture buffer.
//
// Owned by its connection; used by one thread at a time (the capture thread of an inline
// connection, the task of an async one).
struct tcpStream {
  std::vector<capture::TcpPacket> packets;
  std::uint32_t lastAck = 0;  // acknowledgement number of the current message of this direction
  std::uint32_t lastSeq = 0;  // sequence number of the last segment accepted at the message end
  bool known = false;         // lastAck and lastSeq hold a message's numbers (0 is a valid number)

  std::uint32_t size() const { return static_cast<std::uint32_t>(packets.size()); }
  bool empty() const { return packets.empty(); }
  // Drops every segment; the vector keeps its capacity so the next message needs no allocation.
  void clear() { packets.clear(); }
};

// Sequence and acknowledgement numbers wrap at 2^32: they are ordered in serial-number arithmetic,
// which holds for any two numbers less than 2^31 apart.
inline bool seqLess(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
inline bool seqGreater(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

// A run is a maximal sequence of segments in which each follows the previous one directly: same
// acknowledgement number and a sequence number right after the previous payload (32-bit, wrapping).
inline bool continuesRun(const capture::TcpPacket& prev, const capture::TcpPacket& next) {
  return next.AckSeq == prev.AckSeq && next.Seq == prev.Seq + static_cast<std::uint32_t>(prev.Payload.size());
}

}  // namespace qv::tcp
