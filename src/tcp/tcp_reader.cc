/*
 * Implements TcpReader's cursor: a position of segment index and payload offset that Read,
 * ReadByte and Seek move only within one run as continuesRun defines it. take does the common walk
 * for Read and Seek, copying or just counting bytes. It commits the new position only when the
 * whole request was met. PayloadStats and the endpoint getters only look and never move the
 * position.
 */
#include "tcp/tcp_reader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/panic.h"

namespace qv::tcp {

std::size_t TcpReader::take(std::size_t want, std::uint8_t* out, bool advance) {
  const auto& pk = packets_;
  const std::uint32_t n = static_cast<std::uint32_t>(pk.size());
  // A position past the last segment, which SetOffset allows as the end, has nothing to read.
  if (ix_ >= n) return 0;
  std::uint32_t ix = ix_;
  std::size_t off = offset_;
  std::size_t got = 0;
  for (;;) {
    const auto& payload = pk[ix].Payload;
    // Example: want 10 at offset 3 of a 5-byte payload gives len 2. The loop then moves to offset
    // 0 of the next run segment for the other 8.
    std::size_t len = std::min(want - got, payload.size() - off);
    if (len > 0) {
      if (out) std::memcpy(out + got, payload.data() + off, len);
      got += len;
      off += len;
    }
    // A gap or an acknowledgement change ends the walk even while bytes are still wanted, so got
    // stays below want.
    if (got == want || ix + 1 >= n || !continuesRun(pk[ix], pk[ix + 1])) break;
    ++ix;
    off = 0;
  }
  // The loop moves to the next segment only while bytes are still wanted, so a position at the very
  // end of a segment stays (that segment, its length).
  if (advance && got == want) {
    ix_ = ix;
    offset_ = static_cast<std::uint32_t>(off);
  }
  return got;
}

Result<std::size_t> TcpReader::Read(std::span<std::uint8_t> buffer) {
  std::size_t got = take(buffer.size(), buffer.data(), true);
  // On a short read the bytes are in buffer, but take did not advance, so the next Read starts at
  // the same place.
  if (got < buffer.size()) return {got, EndOfInput()};
  return {got, Error()};
}

Result<std::uint8_t> TcpReader::ReadByte() {
  const auto& pk = packets_;
  if (ix_ >= pk.size()) return {0, EndOfInput()};
  // take can leave the position at the very end of a segment, so the step into the next segment
  // happens here, under the same run rule.
  if (offset_ >= pk[ix_].Payload.size()) {
    if (ix_ + 1 >= pk.size() || !continuesRun(pk[ix_], pk[ix_ + 1])) return {0, EndOfInput()};
    ++ix_;
    offset_ = 0;
  }
  return {pk[ix_].Payload[offset_++], Error()};
}

Result<std::int64_t> TcpReader::Seek(std::int64_t count, int whence) {
  if (whence == 0) {
    // The reset happens before count is checked, so even a zero, negative or short skip leaves the
    // reader at the start.
    ix_ = 0;
    offset_ = 0;
  } else if (whence != 1) {
    return {0, EndOfInput()};
  }
  if (count <= 0) return {0, Error()};
  std::size_t got = take(static_cast<std::size_t>(count), nullptr, true);
  if (got < static_cast<std::size_t>(count)) return {static_cast<std::int64_t>(got), EndOfInput()};
  return {count, Error()};
}

PayloadStatsResult TcpReader::PayloadStats() const {
  const auto& pk = packets_;
  const std::uint32_t n = static_cast<std::uint32_t>(pk.size());
  PayloadStatsResult r{0, 0, 0};
  if (ix_ >= n) return r;
  std::uint32_t left = offset_ < pk[ix_].Payload.size()
                           ? static_cast<std::uint32_t>(pk[ix_].Payload.size()) - offset_
                           : 0;
  // Example: with 3 segments and the position at (1, length of segment 1), left is 0, so remaining
  // is 3 - 1 - 1 = 1.
  r.remaining = n - ix_ - (left == 0 ? 1 : 0);
  if (left > 0) {
    r.runSegments = 1;
    r.runBytes = left;
  }
  // Counting stops at the first segment that does not continue the run from its predecessor.
  for (std::uint32_t j = ix_ + 1; j < n && continuesRun(pk[j - 1], pk[j]); ++j) {
    ++r.runSegments;
    r.runBytes += static_cast<std::uint32_t>(pk[j].Payload.size());
  }
  return r;
}

void TcpReader::invalidOffset() const {
  const std::size_t n = packets_.size();
  if (ix_ >= n) {
    ThrowPanic("validateStream ix=" + std::to_string(ix_) + " > len(packets)=" + std::to_string(n) +
               " ; ofs=" + std::to_string(offset_));
  }
  // Segments are held by value, so the "packets[ix] == nil" case of a pointer list cannot arise.
  ThrowPanic("validateStream ix=" + std::to_string(ix_) + " len(packets)=" + std::to_string(n) +
             " ; ofs=" + std::to_string(offset_) + " > len(payload)=" + std::to_string(packets_[ix_].Payload.size()));
}

std::string TcpReader::GetOrigin() const {
  // Both endpoints come from the first segment, whatever segment the position is in.
  return packets_.empty() ? std::string() : packets_.front().GetSrc();
}

std::string TcpReader::GetDestination() const {
  return packets_.empty() ? std::string() : packets_.front().GetDst();
}

}  // namespace qv::tcp
