#pragma once
// Durations as text, in the notation of the option values and log lines: "1h2m3.5s", "200ms", "2µs".

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv {

// The shortest exact text of `d`: "0s", "1.5s", "1m30s", "1h0m0s", "200ms", "2µs", "15ns", "-5s".
// Below one second the unit is ns, µs (U+00B5) or ms; from one second on it is h, m and s with the
// fraction of the second; trailing zeros of a fraction are dropped.
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses a signed sequence of decimal numbers, each with an optional fraction and a unit
// ("300ms", "-1.5h", "2h45m"). Units: "ns", "us", "µs" (U+00B5 or U+03BC), "ms", "s", "m", "h".
// "0" alone needs no unit. Errors: `time: invalid duration "<text>"`, `time: missing unit in duration
// "<text>"`, `time: unknown unit "<unit>" in duration "<text>"`; a value beyond the 64-bit nanosecond
// range is an invalid duration.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace qv
