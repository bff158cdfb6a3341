/*
 * Holds one query family's counters, error codes and latency quantile stream between reports;
 * addSpecimens writes them as count metrics under a name prefix, multiplied by a scale, and then
 * resets the family, so each call reports only what accumulated since the previous one.
 */
#include "query/family_stats.h"

#include <algorithm>

#include "base/panic.h"

namespace qv::query {

familyStats familyStats::New(double epsilon) {
  // Copying a prototype saves parsing the target list for every new family.
  static const stats::quantile::Stream prototype = [] {
    qv::Result<stats::quantile::Stream> s = stats::quantile::NewTargeted({kFamilyQuantile});
    if (!s.ok()) ThrowPanic("quantile stream: " + s.err.Message());
    return std::move(s.value);
  }();
  familyStats f;
  f.Quantiles = prototype;
  // The copy keeps the prototype's epsilon, so it is changed only when the caller asks for
  // another.
  if (epsilon != prototype.Epsilon()) {
    if (qv::Error err = f.Quantiles.SetEpsilon(epsilon)) ThrowPanic("quantile stream: " + err.Message());
  }
  return f;
}

void familyStats::addError(std::string_view code) {
  // Linear scan: codes keep the order of their first appearance and each appears once.
  for (errorStat& e : Errors) {
    if (e.code == code) {
      ++e.count;
      return;
    }
  }
  Errors.push_back(errorStat{std::string(code), 1});
}

bool familyStats::idle() const {
  return Count == 0 && Duration.count() == 0 && LockTime.count() == 0 && Warnings == 0 && AffectedRows == 0 &&
         ExaminedRows == 0 && SentRows == 0 && NoIndexFlag == 0 && NoGoodIndexFlag == 0 && SlowFlag == 0 &&
         TotalErrors == 0 && RequestLen == 0 && Errors.empty() && Quantiles.Count() == 0;
}

void familyStats::reset() {
  Count = 0;
  Duration = {};
  LockTime = {};
  Warnings = 0;
  AffectedRows = 0;
  ExaminedRows = 0;
  SentRows = 0;
  NoIndexFlag = 0;
  NoGoodIndexFlag = 0;
  SlowFlag = 0;
  TotalErrors = 0;
  RequestLen = 0;
  Errors.clear();
  Quantiles.Reset();
}

std::size_t familyStats::heapBytes() const {
  std::size_t n = Errors.capacity() * sizeof(errorStat) + Quantiles.MemoryBytes();
  for (const errorStat& e : Errors) {
    // Only a string whose capacity exceeds an empty string's owns heap memory; one byte is added
    // for the terminator.
    if (e.code.capacity() > std::string().capacity()) n += e.code.capacity() + 1;
  }
  return n;
}

void addSpecimens(std::string_view prefix, bool withDbType, familyStats& f, telemetry::Sample& sample,
                  const SpecimenScale& s) {
  const bool perType = withDbType && !s.dbType.empty();
  const auto scale = s.scale;
  std::string name(prefix);
  auto put = [&](std::string_view suffix, double value) {
    // Cutting the shared buffer back to the prefix makes each name the prefix plus just this
    // suffix.
    name.resize(prefix.size());
    name += suffix;
    sample.Set(name, value, telemetry::kTypeCount);
  };
  auto putCounter = [&](std::string_view suffix, std::uint64_t counter) {
    if (counter > 0) put(suffix, static_cast<double>(counter * scale));
  };

  if (f.Count > 0) {
    const auto iscale = static_cast<std::int64_t>(scale);
    put(".tput", static_cast<double>(f.Count * scale));
    if (f.LockTime.count() != 0)
      put(".lock_time_us", static_cast<double>(f.LockTime.count() * iscale / 1000));
    // Divided by 1000 after scaling: a count of 2500000 at scale 2 gives 5000.
    put(".time_us", static_cast<double>(f.Duration.count() * iscale / 1000));
    // A p99 of zero is not reported.
    if (const double q = f.Quantiles.Query(kFamilyQuantile); q != 0) put(".p99_latency_us", q / 1000);
  }
  putCounter(".warnings.tput", f.Warnings);
  putCounter(".affected_rows.tput", f.AffectedRows);
  putCounter(".rows_examined.tput", f.ExaminedRows);
  putCounter(".rows_sent.tput", f.SentRows);
  putCounter(".sql_bytes", f.RequestLen);
  putCounter(".no_index.tput", f.NoIndexFlag);
  putCounter(".no_good_index.tput", f.NoGoodIndexFlag);
  putCounter(".slow.tput", f.SlowFlag);
  if (f.TotalErrors > 0) {
    const double total = static_cast<double>(f.TotalErrors * scale);
    put(".errors.tput", total);
    if (perType) put(".errors." + s.dbType + ".tput", total);
  }
  for (const errorStat& e : f.Errors) {
    // The count times the scale is cut to 32 bits before conversion.
    const double n =
        static_cast<double>(static_cast<std::uint32_t>(e.count * static_cast<std::uint32_t>(scale)));
    put(".errors." + e.code + ".tput", n);
    if (perType) put(".errors." + s.dbType + "." + e.code + ".tput", n);
  }
  // Reset after reporting, so the next report starts from zero.
  f.reset();
}

}  // namespace qv::query
