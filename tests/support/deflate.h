#pragma once
// Compressed bodies for tests of the decoders that inflate them.

#include <string>

namespace qv::testing {

// `text` deflated with zlib's `windowBits` (15 + 16 = 31: a gzip member; negative: a raw deflate
// stream; 15: a zlib stream). Empty when zlib refuses.
std::string Deflate(const std::string& text, int windowBits);

}  // namespace qv::testing
