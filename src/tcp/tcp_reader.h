#pragma once
// TcpReader: a protocol handler's view of a stream as one byte sequence. A reader reads within one
// run: a gap or a change of acknowledgement number ends the readable data.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "base/format.h"
#include "tcp/tcp_stream.h"

namespace qv::tcp {

// A reader position a handler can keep across calls.
struct Offset {
  std::uint32_t packetIx = 0;
  std::uint32_t packetOffset = 0;

  void Reset() { *this = Offset{}; }
  friend bool operator==(const Offset&, const Offset&) = default;
  // %v prints "{ix offset}".
  auto GoFields() const { return GoStruct("sniffer.Offset", {"packetIx", "packetOffset"}, packetIx, packetOffset); }
};

// What is left to read from a reader's position.
struct PayloadStatsResult {
  std::uint32_t remaining;     // segments from the current one to the last, the current one only
                               // while it still has bytes
  std::uint32_t runSegments;   // segments of the run from the position that still have bytes
  std::uint32_t runBytes;      // bytes left in that run
};

// Reads the segments it is given (a view: they must outlive the reader, and the reader is valid only
// while the stream holding them is not changed). A reader handed to a handler is valid only during
// the call it is handed to. Not synchronised.
class TcpReader {
 public:
  explicit TcpReader(const tcpStream& stream) : packets_(stream.packets) {}
  // A message head that is not buffered (yet) is read in place, without copying it into a stream.
  explicit TcpReader(std::span<const capture::TcpPacket> packets) : packets_(packets) {}

  // Copies buffer.size() bytes from the position on, within the current run. When the run holds
  // fewer, copies what there is and returns (count, EndOfInput()) without moving the position.
  Result<std::size_t> Read(std::span<std::uint8_t> buffer);

  // The next byte. At the end of a segment the reader moves on only if the next segment continues
  // the run; otherwise, and past the last segment, EndOfInput().
  Result<std::uint8_t> ReadByte();

  // Skips `count` bytes like Read without copying; whence 0 first moves to the start (and stays
  // there even when the skip fails), 1 skips from the position, any other whence gives
  // (0, EndOfInput()). Returns the bytes skipped; a short skip gives (skippable, EndOfInput()) and
  // leaves the position as it was before the skip. A negative count skips nothing.
  Result<std::int64_t> Seek(std::int64_t count, int whence);

  PayloadStatsResult PayloadStats() const;

  // Moves to a kept position. The position must be the end (index = segments, offset 0) or inside
  // a segment (offset up to its payload length); anything else is a programming error and throws
  // Panic("validateStream ..."). Inline: a handler calls it for every message head.
  void SetOffset(const Offset& o) {
    ix_ = o.packetIx;
    offset_ = o.packetOffset;
    if (ix_ < packets_.size() ? offset_ > packets_[ix_].Payload.size() : (ix_ > packets_.size() || offset_ != 0)) {
      invalidOffset();
    }
  }
  Offset GetOffset() const { return Offset{ix_, offset_}; }

  // The source / destination endpoint ("10.0.0.9:40000") of the stream's first segment; empty for
  // an empty stream.
  std::string GetOrigin() const;
  std::string GetDestination() const;

  // The segments being read (the first one names the connection's client, for example).
  std::span<const capture::TcpPacket> Packets() const { return packets_; }

 private:
  // Bytes available from the position, up to `want`; with `advance` the position moves past them
  // (only when all `want` bytes are there). `out`, when not empty, receives the bytes.
  std::size_t take(std::size_t want, std::uint8_t* out, bool advance);
  // Throws the Panic of SetOffset for the current position.
  [[noreturn]] void invalidOffset() const;

  std::span<const capture::TcpPacket> packets_;
  std::uint32_t ix_ = 0;      // current segment
  std::uint32_t offset_ = 0;  // within its payload
};

}  // namespace qv::tcp
