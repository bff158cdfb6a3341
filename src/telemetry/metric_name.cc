/*
 * Rewrites text byte by byte for use in metric names. Each function makes one pass into a new
 * string reserved to the input's length.
 */
#include "telemetry/metric_name.h"

namespace qv::telemetry {

namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::string ScrubMetricNameComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || isDigit(c) || c == '?') {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  return out;
}

std::string DigestNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inRun = false;
  for (char c : text) {
    if (isDigit(c)) {
      // Only the first digit of a run emits '?'. Any other byte resets inRun, so "1a22" gives
      // "?a?".
      if (!inRun) out += '?';
      inRun = true;
    } else {
      out += c;
      inRun = false;
    }
  }
  return out;
}

}  // namespace qv::telemetry
