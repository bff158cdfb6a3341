#pragma once
// Unix time stamps in whole seconds, as an unsigned 32-bit number.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"

namespace qv::host {

class Ts {
 public:
  constexpr Ts() = default;
  constexpr explicit Ts(std::uint32_t unix_seconds) : sec_(unix_seconds) {}

  // The clock's current Unix second.
  static Ts Now(const Clock& clock = Clock::Real());

  constexpr std::uint32_t Unix() const { return sec_; }
  // The point in time of this second (a UTC instant).
  std::chrono::system_clock::time_point Time() const;

  // A time stamp from this one to this one + span - 1, the same for the same stamp and seed: this +
  // (the first four bytes, big-endian, of the MD5 of the big-endian bytes of (this + seed)) mod span.
  // A span of 0 gives this time stamp.
  Ts RandomlyWithinNext(std::uint32_t span, std::optional<std::uint32_t> seed = std::nullopt) const;

  // The decimal number, for printing.
  std::string String() const { return std::to_string(sec_); }

  friend constexpr auto operator<=>(Ts, Ts) = default;

 private:
  std::uint32_t sec_ = 0;
};

}  // namespace qv::host
