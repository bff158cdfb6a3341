#pragma once
// The block and mutex profiles: stacks of the waits that the contention hooks of base report (queues,
// selects, signals and contended FutexMutex locks), with their counts and delays.

#include <cstdint>

#include "runtime/profile_proto.h"

namespace qv::runtime::prof {

// The rates while profiling: block events of 10 ns and more always, shorter ones in proportion; one
// contended lock in 10.
inline constexpr std::int64_t kBlockProfileRate = 10;
inline constexpr int kMutexProfileFraction = 10;

// Installs the recorder into the contention hooks (once; later calls do nothing). The rates are set
// separately through base/contention.h.
void InstallContentionRecorder();

// Every event recorded since the recorder was installed, values "contentions"/"count" and
// "delay"/"nanoseconds".
void WriteBlockProfile(ProfileBuilder& builder);
void WriteMutexProfile(ProfileBuilder& builder);

}  // namespace qv::runtime::prof
