/*
 * Hashes each byte string with CRC-64 and hands the 64-bit result to a SetSketch, which does all
 * the counting.
 */
#include "stats/setbyte_sketch.h"

#include <utility>

#include "host/crc64.h"

namespace qv::stats {

qv::Result<SetByteSketch> SetByteSketch::NewSketch(int64_t n) {
  qv::Result<SetByteSketch> out;
  auto set = SetSketch::NewSketch(n);
  out.err = set.err;
  out.value.set_ = std::move(set.value);
  return out;
}

SeenCertainty SetByteSketch::Update(std::string_view bytes) { return set_.Update(qv::host::Crc64(bytes)); }

}  // namespace qv::stats
