#pragma once
// The self-profiler: records profiles of the agent's own execution, one every span, and hands them on
// (the agent sends them to the service API) in the gzip-compressed protocol-buffer format of the pprof
// tools.
//
// The option `profiling` names one kind and one span, e.g. "cpu/30s":
//   cpu      where processor time goes, sampled 100 times a second of each thread's processor time
//            over the span;
//   heap     sampled allocations since the start and the part still in use; while profiling one
//            sample per 4096 bytes allocated (the previous rate is restored when profiling ends);
//   block    waits in queues, selects, signals and contended locks, at the rate 10 (nanoseconds);
//   mutex    contended locks, one event in 10;
//   tasks    the stacks of all threads (tasks) at the end of each span;
//   threads  the stacks that created threads.
// Block and mutex recording is switched off again when profiling ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/signal.h"

namespace qv::runtime::prof {

inline constexpr std::string_view kKindCpu = "cpu";
inline constexpr std::string_view kKindHeap = "heap";
inline constexpr std::string_view kKindBlock = "block";
inline constexpr std::string_view kKindMutex = "mutex";
inline constexpr std::string_view kKindTasks = "tasks";
inline constexpr std::string_view kKindThreads = "threads";

// The heap sampling rate while profiling the heap.
inline constexpr std::int64_t kProfilingHeapSampleRate = 4096;

struct ProfileOption {
  std::string kind;
  std::chrono::nanoseconds span{0};
};

// Parses "<kind>/<span>". Errors: "prof: option '<option>' isn't type/duration" (not exactly one
// "/"), "prof: bad duration in option '<option>': <reason>" (a span that does not parse, or is not
// above zero), "prof: bad profile type in option '<option>'".
Result<ProfileOption> ParseProfileOption(std::string_view option);

// The current profile of a kind other than "cpu", gzip-compressed.
Result<std::vector<std::uint8_t>> WriteProfile(std::string_view kind);

// Test seams: the clock that times the spans, and a signal that ends the task (it then returns no
// error). By default real time and no end.
struct ProfileSeams {
  Clock* clock = nullptr;
  std::shared_ptr<Signal> stop;
};

// Sends one profile of a kind, gzip-compressed; the error when it could not.
using ProfileSender = std::function<Error(std::string_view kind, const std::vector<std::uint8_t>& profile)>;

// The profiler task. Logs "will send <kind> profile every <span>", then for ever: records a profile
// over one span, sends it with `send`, and logs "sent <kind> profile" or the warning "error sending
// <kind> profile: <error>". Returns only with an error: a bad option, or "prof: error starting CPU
// profile: <reason>" (not retried).
Error Profile(const ProfileSender& send, std::string_view option, const ProfileSeams& seams = {});

}  // namespace qv::runtime::prof
