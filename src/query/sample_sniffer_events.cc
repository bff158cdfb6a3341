/*
 * Keeps one running total per connection event code and writes them, with a derived
 * tracked-connection gauge, into a sample. The point names are built once in the constructor, so
 * each tick only sets values.
 */
#include "query/sample_sniffer_events.h"

namespace qv::query {

namespace {

// Ordered by code: code 1 maps to index 0, so code 4 lands on ".close.fin.tput" and code 9 on
// ".encrypted.tput".
constexpr std::array<const char*, 9> kCodePoints = {
    ".open.syn.tput",  ".open.nosyn.tput", ".open.hint.tput",     ".close.fin.tput", ".close.rst.tput",
    ".close.lru.tput", ".close.hint.tput", ".close.decoder.tput", ".encrypted.tput",
};

}  // namespace

SnifferEventCounts::SnifferEventCounts(std::string_view agentPrefix) {
  const std::string prefix = std::string(agentPrefix) + ".connections";
  for (std::size_t i = 0; i < kCodes; ++i) names_[i] = prefix + kCodePoints[i];
  trackedName_ = prefix + ".tracked.count";
}

void SnifferEventCounts::Count(std::uint8_t code) {
  if (code >= 1 && code <= kCodes) ++counts_[code - 1];
}

void SnifferEventCounts::AddTo(telemetry::Sample& sample) const {
  for (std::size_t i = 0; i < kCodes; ++i) {
    sample.Set(names_[i], static_cast<double>(counts_[i]), telemetry::kTypeTotal);
  }
  const std::uint64_t opens = counts_[0] + counts_[1] + counts_[2];
  const std::uint64_t closes = counts_[3] + counts_[4] + counts_[5] + counts_[6] + counts_[7];
  sample.Set(trackedName_, opens >= closes ? static_cast<double>(opens - closes) : 0.0,
             telemetry::kTypeGauge);
}

}  // namespace qv::query
