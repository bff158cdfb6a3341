#pragma once
// The counters of one metric family of the per-digest metrics task (one query ID and action, one
// database, user, verb, calling host or query tag, or a host-wide total) and how they become
// telemetry points once a second.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "stats/quantile_stream.h"
#include "telemetry/sample.h"

namespace qv::query {

// One distinct error code of a family and how often it was seen.
struct errorStat {
  std::string code;
  std::uint32_t count = 0;
};

// The quantile reported for every family.
inline constexpr double kFamilyQuantile = 0.99;
// Error bounds of the families' quantile streams: the host totals use the finer one.
inline constexpr double kHostTotalsEpsilon = 0.001;
inline constexpr double kFamilyEpsilon = stats::quantile::Stream::kDefaultEpsilon;

// Counters since the family's last emission. Owned by the metrics task.
struct familyStats {
  std::uint64_t Count = 0;              // events counted
  std::chrono::nanoseconds Duration{};  // sum of durations of counted events
  std::chrono::nanoseconds LockTime{};  // sum of lock times of counted events
  std::uint64_t Warnings = 0;
  std::uint64_t AffectedRows = 0;
  std::uint64_t ExaminedRows = 0;
  std::uint64_t SentRows = 0;
  std::uint64_t NoIndexFlag = 0;      // events with NoIndexFlag
  std::uint64_t NoGoodIndexFlag = 0;  // events with BadIndexFlag
  std::uint64_t SlowFlag = 0;         // events with SlowQueryFlag
  std::uint64_t TotalErrors = 0;      // events with an error code
  std::uint64_t RequestLen = 0;       // never accumulated by this agent
  std::vector<errorStat> Errors;      // one entry per distinct code, in order of first appearance
  stats::quantile::Stream Quantiles;  // durations in nanoseconds, for kFamilyQuantile

  // A family whose stream targets kFamilyQuantile with the error bound `epsilon`.
  static familyStats New(double epsilon = kFamilyEpsilon);

  // Counts one more occurrence of `code` (appending it when new).
  void addError(std::string_view code);
  // Whether nothing was added since the last reset (emitting such a family writes no point).
  bool idle() const;
  // All counters to 0, Errors emptied, the stream reset (its storage kept for the next second).
  void reset();
  // Heap bytes held by the family beyond its own size (the error codes and the stream).
  std::size_t heapBytes() const;
};

// What turns counters into points: the subsampling scale and the database type name.
struct SpecimenScale {
  std::uint64_t scale = 1;  // 2^capture-subsampling with subsample-scaling, else 1
  std::string dbType;       // "es" in this agent; empty: no per-type error names
};

// Writes the family's points into `sample` under the name prefix `prefix` (all of type 'c'), then
// resets the family. `withDbType` adds the per-type error names (ignored without a type name):
//   Count > 0:                 .tput (Count x scale), .time_us (Duration x scale / 1000),
//                              .lock_time_us when LockTime != 0, .p99_latency_us when the quantile
//                              is not 0 (quantile / 1000, unscaled)
//   each counter above 0:      .warnings.tput .affected_rows.tput .rows_examined.tput .rows_sent.tput
//                              .sql_bytes .no_index.tput .no_good_index.tput .slow.tput
//   TotalErrors > 0:           .errors.tput [.errors.<type>.tput]
//   each error code:           .errors.<code>.tput [.errors.<type>.<code>.tput], count x scale in 32 bits
void addSpecimens(std::string_view prefix, bool withDbType, familyStats& family, telemetry::Sample& sample,
                  const SpecimenScale& scale);

}  // namespace qv::query
