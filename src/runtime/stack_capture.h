#pragma once
// Stack walks for the profiler: the calling thread's stack, or from a signal handler the stack of the
// code the signal interrupted.
//
// Addresses are call-site addresses ready for symbol lookup: the exact instruction for the interrupted
// frame, one byte before the return address for every caller. Both walks use the compiler's unwinder
// over the unwind tables every object carries; with glibc 2.35 or later its table lookup takes no lock,
// so the walks are async-signal-safe and allocate nothing.

#include <cstddef>
#include <cstdint>

namespace qv::runtime::prof {

inline constexpr int kMaxFrames = 64;

// Fills `pcs` (room for `max`) with the caller's stack, innermost first, leaving out `skip` frames of
// the caller's own (0: the caller is the first frame). Returns the number of frames.
int CaptureStack(std::uintptr_t* pcs, int max, int skip);

// For a signal handler: the stack of the code the signal interrupted, from the interrupted instruction
// on, given the handler's third argument. Returns the number of frames (0 when the walk found none).
int CaptureInterruptedStack(std::uintptr_t* pcs, int max, const void* ucontext);

}  // namespace qv::runtime::prof
