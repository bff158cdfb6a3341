/*
 * Converts clock readings to 32-bit Unix seconds and back, and derives a repeatable offset from an
 * MD5 of the stamp.
 */
#include "host/ts.h"

#include "host/ident.h"

namespace qv::host {

Ts Ts::Now(const Clock& clock) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  return Ts(static_cast<std::uint32_t>(secs));
}

std::chrono::system_clock::time_point Ts::Time() const {
  return std::chrono::system_clock::time_point(std::chrono::seconds(sec_));
}

Ts Ts::RandomlyWithinNext(std::uint32_t span, std::optional<std::uint32_t> seed) const {
  if (span == 0) return *this;  // no window to spread over (and no division by zero)
  // An unset seed adds 0, so the offset then depends on the stamp alone.
  const std::uint32_t v = sec_ + seed.value_or(0);  // wraps like the 32-bit sum it is
  const std::uint8_t be[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                              static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  std::uint8_t digest[16];
  Md5(be, digest);
  const std::uint32_t h = std::uint32_t{digest[0]} << 24 | std::uint32_t{digest[1]} << 16 |
                          std::uint32_t{digest[2]} << 8 | digest[3];
  // The first four digest bytes are read as a big-endian number and reduced mod span; a span of 60
  // gives an offset from 0 to 59.
  return Ts(sec_ + h % span);
}

}  // namespace qv::host
