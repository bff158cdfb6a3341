#pragma once
// The report as one JSON document: what `--format=json` writes and what the text and HTML renderings
// are made from, so that the three always agree. Its fields and units are listed in the README.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "report/aggregator.h"

namespace qv::report {

using Json = nlohmann::ordered_json;

// What the capture itself said, beside the exchanges (the decoder's and the sniffer's counts).
struct CaptureHealth {
  std::uint64_t exchangesLostToGaps = 0;
  std::uint64_t exchangesLostOther = 0;
  std::uint64_t bytesUncaptured = 0;
  std::uint64_t messagesUnparseable = 0;
  std::uint64_t bytesSkipped = 0;
  std::uint64_t eventsDropped = 0;
  std::uint64_t tlsConnections = 0;
  std::uint64_t connections = 0;
  std::uint64_t requestBytes = 0;
  std::uint64_t responseBytes = 0;
  std::vector<std::string> notes;  // a truncated file, no traffic for the binding, ...
};

struct DocumentSettings {
  std::vector<std::string> captures;
  std::string bindings;
  RankBy by = RankBy::kTime;
  std::size_t top = 0;  // shapes listed; 0: all
};

// The most points a shape's per-second series has; longer captures add seconds up into wider bins.
inline constexpr std::size_t kMaxSeriesPoints = 600;

std::string_view RankByName(RankBy by);

Json ReportDocument(const Aggregator& agg, const CaptureHealth& health, const DocumentSettings& settings);

// UTC time "2026-12-17T08:00:00.123456Z" of nanoseconds since the epoch.
std::string UtcText(std::int64_t ns);

}  // namespace qv::report
