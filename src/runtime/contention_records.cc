/*
 * Keeps the block and mutex contention records as two stack tables of a count and a delay, filled
 * by the recorder that InstallContentionRecorder hands to the contention hooks and written out as
 * profiles on demand.
 */
#include "runtime/contention_records.h"

#include <vector>

#include "base/contention.h"
#include "runtime/stack_capture.h"
#include "runtime/stack_table.h"

namespace qv::runtime::prof {

namespace {

// count, delay in nanoseconds.
using ContentionTable = StackTable<2>;
constinit ContentionTable g_block;
constinit ContentionTable g_mutex;

// Both profiles share this writer; each snapshot record becomes one sample carrying its count and
// delay.
void write(ProfileBuilder& builder, ContentionTable& table) {
  builder.SetSampleTypes({{"contentions", "count"}, {"delay", "nanoseconds"}});
  builder.SetPeriod({"contentions", "count"}, 1);
  std::vector<ContentionTable::Record> records;
  table.Snapshot(records);
  for (const ContentionTable::Record& r : records) {
    builder.AddSample({r.pcs, static_cast<std::size_t>(r.depth)}, r.values, {}, true);
  }
}

}  // namespace

namespace detail {
// Runs on the thread that waited; see contention::Recorder.
[[gnu::noinline]] void RecordContention(contention::Kind kind, std::int64_t count, std::int64_t delay_ns) {
  std::uintptr_t pcs[ContentionTable::kDepth];
  // Skipping one frame leaves this function out, so each recorded stack starts at its caller.
  const int depth = CaptureStack(pcs, ContentionTable::kDepth, 1);  // this function
  (kind == contention::Kind::kMutex ? g_mutex : g_block).Add(pcs, depth, {count, delay_ns});
}
}  // namespace detail

// Installing hands over a function pointer only; the rates are set elsewhere.
void InstallContentionRecorder() { contention::SetRecorder(&detail::RecordContention); }

void WriteBlockProfile(ProfileBuilder& builder) { write(builder, g_block); }
void WriteMutexProfile(ProfileBuilder& builder) { write(builder, g_mutex); }

}  // namespace qv::runtime::prof
