#pragma once
// The processor-time sampler of the CPU profile.
//
// Every thread of the process gets a timer on its own processor-time clock that sends it SIGPROF each
// 1/hz second of processor time it uses; the handler records the interrupted stack into a fixed ring
// (no allocation, no lock), and a collector task drains the ring and gives new threads their timers
// every 50 ms. Threads that only wait are never interrupted.

#include "base/error.h"
#include "runtime/profile_proto.h"

namespace qv::runtime::prof {

inline constexpr int kCpuProfileHz = 100;

// Starts sampling. Fails with "cpu profiling already in use" while a profile runs, or with the
// system's reason when not even the calling thread's timer can be made.
Error StartCpuProfile(int hz = kCpuProfileHz);

// Stops sampling and writes what was sampled since the start: values "samples"/"count" and
// "cpu"/"nanoseconds", period "cpu"/"nanoseconds", each sample labelled "task" with its thread's name.
// Does nothing to `builder` when no profile runs.
void StopCpuProfile(ProfileBuilder& builder);

}  // namespace qv::runtime::prof
