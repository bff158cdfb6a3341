#pragma once
// Making texts safe inside dotted metric names.

#include <string>
#include <string_view>

namespace qv::telemetry {

// `text` made fit to be one component of a dotted metric name, byte by byte: lower-case ASCII letters,
// digits and '?' are kept, upper-case ASCII letters are lowered, and every other byte (the underscore
// included) becomes one '_', except at the very start or right after another '_'. A trailing '_'
// stays: "Foo.Bar-1" gives "foo_bar_1", "..x" gives "x", "a--b" gives "a_b", "a." gives "a_".
std::string ScrubMetricNameComponent(std::string_view text);

// `text` with every maximal run of ASCII digits replaced by one '?': "select 12 from t5" gives
// "select ? from t?".
std::string DigestNumbers(std::string_view text);

}  // namespace qv::telemetry
