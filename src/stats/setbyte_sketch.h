#pragma once
// The set sketch keyed by byte strings.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "stats/set_sketch.h"

namespace qv::stats {

// A SetSketch whose keys are the CRC-64/XZ of byte strings. Move-only, one task at a time.
class SetByteSketch {
 public:
  SetByteSketch() = default;

  // Created exactly like SetSketch::NewSketch(n).
  static qv::Result<SetByteSketch> NewSketch(int64_t n);

  void Reset() { set_.Reset(); }
  SeenCertainty Update(std::string_view bytes);
  std::string String() const { return set_.String(); }

  uint32_t Capacity() const { return set_.Capacity(); }
  uint32_t UsedLower() const { return set_.UsedLower(); }
  uint32_t UsedUpper() const { return set_.UsedUpper(); }

 private:
  SetSketch set_;
};

}  // namespace qv::stats
