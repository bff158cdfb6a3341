/*
 * Counts each whole exchange into per-verb and overall tallies while the capture is generated,
 * then writes them once as a single JSON object next to the writer's own file figures. Record runs
 * once per exchange, and Write only reads the tallies, so it belongs after the last Record.
 */
#include "truth_file.h"

#include <algorithm>
#include <fstream>

namespace capgen {

void Truth::Record(const ExchangeFacts& f) {
  ++exchanges_;
  PerVerb& v = verbs_[f.verb];
  ++v.count;
  ++v.statuses[f.status];
  v.requestBytes += f.requestBytes;
  v.responseBytes += f.responseBytes;
  if (!f.error.empty()) {
    ++v.errorCount;
    ++v.errors[f.error];
    ++errors_[f.error];
  }
  // f.shape must be below the shape count given to the constructor; -1 means the exchange had no
  // search shape.
  if (f.shape >= 0) shapeSeen_[static_cast<std::size_t>(f.shape)] = true;
  gzipRequests_ += f.gzipRequest;
  gzipAnswers_ += f.gzipResponse;
  chunkedAnswers_ += f.chunked;
  // minAnswer_ starts at UINT64_MAX so the first exchange sets it; Write prints 0 if nothing was
  // recorded.
  minAnswer_ = std::min(minAnswer_, f.responseBytes);
  maxAnswer_ = std::max(maxAnswer_, f.responseBytes);
  answerBytes_ += f.responseBytes;
}

namespace {

// Writes a map as a JSON object in key order, with integer keys quoted, e.g. statuses {200:5,
// 429:1} become {"200":5,"429":1}; an empty map gives {}.
template <typename K>
void writeCounts(std::ofstream& out, const std::map<K, std::uint64_t>& counts) {
  out << '{';
  bool first = true;
  for (const auto& [key, n] : counts) {
    out << (first ? "" : ",") << '"' << key << "\":" << n;
    first = false;
  }
  out << '}';
}

}  // namespace

bool Truth::Write(const std::string& path, std::uint64_t seed, const WriterStats& file) const {
  std::ofstream out(path, std::ios::trunc);
  out << "{\"seed\":" << seed << ",\"exchanges\":" << exchanges_ << ",\"client_resets\":" << resets_
      << ",\"pipelined_requests\":" << pipelined_ << ",\"verbs\":{";
  bool first = true;
  for (const auto& [name, v] : verbs_) {
    out << (first ? "" : ",") << '"' << name << "\":{\"count\":" << v.count
        << ",\"error_count\":" << v.errorCount << ",\"errors\":";
    writeCounts(out, v.errors);
    out << ",\"statuses\":";
    writeCounts(out, v.statuses);
    out << ",\"request_bytes\":" << v.requestBytes << ",\"response_bytes\":" << v.responseBytes << '}';
    first = false;
  }
  out << "},\"errors\":";
  writeCounts(out, errors_);
  out << ",\"shapes\":{\"defined\":" << shapeSeen_.size()
      << ",\"used\":" << std::count(shapeSeen_.begin(), shapeSeen_.end(), true) << '}';
  out << ",\"answers\":{\"gzip\":" << gzipAnswers_ << ",\"chunked\":" << chunkedAnswers_
      << ",\"min_bytes\":" << (exchanges_ ? minAnswer_ : 0) << ",\"max_bytes\":" << maxAnswer_
      << ",\"bytes\":" << answerBytes_ << "},\"gzip_requests\":" << gzipRequests_;
  out << ",\"file\":{\"frames\":" << file.frames << ",\"bytes\":" << file.fileBytes
      << ",\"connections\":" << file.connections << ",\"max_open_connections\":" << file.maxOpen
      << ",\"retransmitted\":" << file.retransmitted << ",\"reordered\":" << file.reordered
      << ",\"resets\":" << file.resets << ",\"unrelated\":" << file.unrelated << "}}\n";
  // Closing flushes the stream first, so a failed final write, like a failed open, shows up in
  // fail() and makes Write return false.
  out.close();
  return !out.fail();
}

}  // namespace capgen
