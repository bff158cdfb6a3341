/*
 * Compresses a string in one zlib call for tests, with the output format chosen by windowBits.
 */
#include "support/deflate.h"

#include <zlib.h>

namespace qv::testing {

std::string Deflate(const std::string& text, int windowBits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // The buffer is sized past deflateBound for these settings, so a single Z_FINISH call can finish
  // the stream; any other outcome returns an empty string.
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const bool done = deflate(&zs, Z_FINISH) == Z_STREAM_END;
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return done ? out : std::string();
}

}  // namespace qv::testing
