/*
 * Folds query events one at a time into the numbers a report shows. Add drops events outside the
 * time window. It then updates the overall tally and latency distribution, and the shape for the
 * event's query ID, which is created the first time that ID is seen. It also updates the verb,
 * index-family, client and user breakdowns and the per-second stats. Every exact distribution
 * draws from the one ValueBudget, and the first Add after it is spent switches all of them to
 * streaming. Ranked orders the shapes for the renderers; the free helpers normalise index names,
 * origins and example text.
 */
#include "report/aggregator.h"

#include <algorithm>
#include <tuple>

#include "es/es_query_event.h"
#include "query/http_exchange.h"

namespace qv::report {
namespace {

constexpr std::string_view kOther = "(other)";
constexpr std::string_view kNone = "(none)";

// A negative duration becomes 0, and a duration past UINT32_MAX microseconds (about 71.6 minutes)
// is held at the top, so the 4-byte value never wraps.
std::uint32_t Micros(std::chrono::nanoseconds d) {
  const std::int64_t us = std::max<std::int64_t>(0, d.count() / 1000);
  return static_cast<std::uint32_t>(std::min<std::int64_t>(us, UINT32_MAX));
}

std::int64_t Nanos(query::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Floors toward minus infinity: -1 ns gives (-1 - 999999999) / 1000000000 = -1, where plain
// division would give 0.
std::int64_t FloorSecond(std::int64_t ns) {
  return ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000;
}

// Once kMaxNames groups exist, a new name lands in the "(other)" group while names already present
// keep their own, so the map holds at most kMaxNames + 1 entries.
Tally& Group(std::map<std::string, Tally, std::less<>>& groups, std::string_view name) {
  if (name.empty()) name = kNone;
  auto it = groups.find(name);
  if (it == groups.end()) {
    if (groups.size() >= BoundedCounts::kMaxNames) name = kOther;
    it = groups.try_emplace(std::string(name)).first;
  }
  return it->second;
}

// The indices of an index expression ("logs-*,metrics"), each once.
template <typename F>
void ForEachIndex(std::string_view expr, F&& f) {
  // Empty pieces (from "a,,b" or a trailing comma) are skipped; "logs-*,metrics" calls f with
  // "logs-*" and then "metrics".
  while (!expr.empty()) {
    const std::size_t comma = expr.find(',');
    const std::string_view one = expr.substr(0, comma);
    if (!one.empty()) f(one);
    if (comma == std::string_view::npos) break;
    expr.remove_prefix(comma + 1);
  }
}

}  // namespace

// Same bound as Group: with 256 names present, a new "x" is counted under "(other)", while the
// existing names keep counting on their own.
void BoundedCounts::Add(std::string_view name) {
  if (name.empty()) name = kNone;
  auto it = counts.find(name);
  if (it == counts.end()) {
    if (counts.size() >= kMaxNames) name = kOther;
    it = counts.try_emplace(std::string(name), 0).first;
  }
  ++it->second;
}

std::vector<std::pair<std::string, std::uint64_t>> BoundedCounts::Top(std::size_t n) const {
  std::vector<std::pair<std::string, std::uint64_t>> all(counts.begin(), counts.end());
  // The sort compares counts only; stable_sort keeps the map's name order among equal counts,
  // which gives the ties by name.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (all.size() > n) all.resize(n);
  return all;
}

// An empty code marks a success, which adds only to the count and the time.
void Tally::Add(std::uint32_t us, std::string_view errorCode) {
  ++count;
  sumUs += us;
  maxUs = std::max(maxUs, us);
  if (!errorCode.empty()) {
    ++errors;
    auto it = errorCodes.find(errorCode);
    if (it == errorCodes.end()) it = errorCodes.try_emplace(std::string(errorCode), 0).first;
    ++it->second;
  }
}

void Aggregator::Add(const query::QueryEvent& event) {
  const query::TimePoint ts = event.Timestamp();
  // since is inclusive and until exclusive; a left-out event changes nothing but outside_, not
  // even the first and last times.
  if ((window_.since && ts < *window_.since) || (window_.until && ts >= *window_.until)) {
    ++outside_;
    return;
  }
  const std::uint32_t us = Micros(event.Duration());
  // The decoder wrote the exchange's error code (es/error_code.h) into the event; empty on success.
  const std::string_view code = event.Error();
  const std::int64_t startNs = Nanos(ts);
  const std::int64_t endNs = startNs + event.Duration().count();
  // The count == 0 test takes both bounds from the first event in the window, since the initial 0
  // would otherwise win every comparison; endNs uses the unclamped duration.
  if (total_.count == 0 || startNs < firstNs_) firstNs_ = startNs;
  if (total_.count == 0 || endNs > lastNs_) lastNs_ = endNs;

  total_.Add(us, code);
  latencyUs_.Add(us, budget_);

  // Shapes are keyed by query ID; the digest, verb and example come from the first event with that
  // ID, and later events leave them as they are.
  auto [it, fresh] = shapes_.try_emplace(event.QueryID());
  ShapeStats& s = it->second;
  if (fresh) {
    s.queryId = event.QueryID();
    s.digest = event.Digest();
    s.digestTruncated = event.DigestIsTruncated();
    s.verb = event.Verb();
    s.example = Utf8Prefix(event.Text(), ShapeStats::kMaxExampleBytes);
  }
  s.latencyUs.Add(us, budget_);
  // Only ES events with a non-negative took value feed tookMs; a negative value counts as absent.
  if (const auto* es = dynamic_cast<const es::EsQueryEvent*>(&event); es && es->AnswerFacts().tookMs >= 0) {
    s.tookMs.Add(static_cast<std::uint32_t>(std::min<std::int64_t>(es->AnswerFacts().tookMs, UINT32_MAX)),
                 budget_);
  }
  if (!code.empty()) {
    ++s.errors;
    auto e = s.errorCodes.find(code);
    if (e == s.errorCodes.end()) e = s.errorCodes.try_emplace(std::string(code), 0).first;
    ++e->second;
  }
  s.rowsSent += event.SentRows();
  s.rowsExamined += event.ExaminedRows();
  s.rowsAffected += event.AffectedRows();
  if (const auto* x = dynamic_cast<const query::HttpExchange*>(&event)) {
    s.requestBytes += x->RequestBytes();
    s.responseBytes += x->ResponseBytes();
  }
  const std::string_view host = OriginHost(event.Origin());
  s.clients.Add(host);
  s.users.Add(event.User());
  const std::string_view database = event.Database();
  // Keeps the whole database string as one entry, even a comma-separated expression; once
  // kMaxIndices distinct ones are kept, further ones are ignored.
  if (s.indices.size() < ShapeStats::kMaxIndices && !database.empty() &&
      std::find(s.indices.begin(), s.indices.end(), database) == s.indices.end()) {
    s.indices.emplace_back(database);
  }
  s.histogram.Add(us);
  const std::int64_t second = FloorSecond(startNs);
  // With seriesBinS = 2, second 7 goes to bin 6 and second -1 goes to bin -2 (FloorDiv(-1, 2) =
  // -1).
  auto& bin = s.series[FloorDiv(second, s.seriesBinS) * s.seriesBinS];
  ++bin.first;
  if (!code.empty()) ++bin.second;
  // Past kMaxSeriesBins the width doubles and every bin merges into its wider bin: bins 0..1200 of
  // width 1 (1201 bins) become bins 0, 2, ..., 1200 of width 2 (601 bins).
  if (s.series.size() > ShapeStats::kMaxSeriesBins) {
    s.seriesBinS *= 2;
    std::map<std::int64_t, std::pair<std::uint32_t, std::uint32_t>> wider;
    for (const auto& [at, re] : s.series) {
      auto& w = wider[FloorDiv(at, s.seriesBinS) * s.seriesBinS];
      w.first += re.first;
      w.second += re.second;
    }
    s.series = std::move(wider);
  }

  Group(verbs_, event.Verb()).Add(us, code);
  std::vector<std::string> seen;
  // For "logs-1,logs-2" both indices map to "logs-*", and seen makes that family count once;
  // "logs-*,metrics" counts in two families.
  ForEachIndex(database, [&](std::string_view index) {
    std::string family = IndexFamily(index);
    if (std::find(seen.begin(), seen.end(), family) != seen.end()) return;
    Group(families_, family).Add(us, code);
    seen.push_back(std::move(family));
  });
  Group(clients_, host).Add(us, code);
  // This set has no bound, so ClientCount gives every distinct host even after clients_ has
  // started folding new hosts into "(other)".
  clientHosts_.emplace(host);
  Group(users_, event.User()).Add(us, code);

  SecondStats& sec = seconds_[second];
  ++sec.requests;
  if (!code.empty()) ++sec.errors;
  sec.latency.Add(us);

  // The Add that first finds the budget spent streams every distribution at once, not only the one
  // that ran out; streamed_ keeps this to a single time.
  if (!streamed_ && budget_.Spent()) streamAll();
}

void Aggregator::streamAll() {
  streamed_ = true;
  latencyUs_.Stream();
  for (auto& [id, s] : shapes_) {
    s.latencyUs.Stream();
    s.tookMs.Stream();
  }
}

std::vector<const ShapeStats*> Aggregator::Ranked(RankBy by, std::size_t top) const {
  std::vector<const ShapeStats*> out;
  out.reserve(shapes_.size());
  for (const auto& [id, s] : shapes_) out.push_back(&s);
  // kTime leaves the switch and ranks by the sum of latencies, the total time a shape took.
  auto key = [by](const ShapeStats* s) -> std::uint64_t {
    switch (by) {
      case RankBy::kCount:
        return s->latencyUs.Count();
      case RankBy::kP99:
        return s->latencyUs.Percentile(0.99);
      case RankBy::kErrors:
        return s->errors;
      case RankBy::kTime:
        break;
    }
    return s->latencyUs.Sum();
  };
  // Sorts in descending order of (key, count); stable_sort keeps the map's ascending query-ID
  // order among full ties.
  std::stable_sort(out.begin(), out.end(), [&](const ShapeStats* a, const ShapeStats* b) {
    return std::make_tuple(key(a), a->latencyUs.Count()) > std::make_tuple(key(b), b->latencyUs.Count());
  });
  // A top of 0 keeps every shape.
  if (top > 0 && out.size() > top) out.resize(top);
  return out;
}

// For "logs-2026.12.17" the first digit is at 5, the head "logs-" loses its '-', and the result is
// "logs-*". A name that starts with a digit, or whose head is only separators (such as "--1"),
// comes back unchanged.
std::string IndexFamily(std::string_view index) {
  const std::size_t digit = index.find_first_of("0123456789");
  if (digit == std::string_view::npos || digit == 0) return std::string(index);
  std::string_view head = index.substr(0, digit);
  while (!head.empty() && (head.back() == '-' || head.back() == '_' || head.back() == '.')) {
    head.remove_suffix(1);
  }
  if (head.empty()) return std::string(index);
  return std::string(head) + "-*";
}

std::string_view OriginHost(std::string_view origin) {
  if (origin.starts_with('[')) {
    const std::size_t close = origin.find(']');
    return close == std::string_view::npos ? origin : origin.substr(1, close - 1);
  }
  const std::size_t colon = origin.rfind(':');
  return colon == std::string_view::npos ? origin : origin.substr(0, colon);
}

std::string_view Utf8Prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[max] exists because size > max. For "ab" followed by the 2-byte "é" and max = 3, text[3]
  // is a continuation byte, so end backs off to 2 and the result is "ab".
  std::size_t end = max;
  // Back off continuation bytes (10xxxxxx) so that the cut falls before a character's first byte.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace qv::report
