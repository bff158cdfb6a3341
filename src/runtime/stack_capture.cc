#include "runtime/stack_capture.h"

#include <ucontext.h>
#include <unwind.h>

namespace qv::runtime::prof {

namespace {

struct Walk {
  std::uintptr_t* pcs;
  int max;
  int skip;
  int depth = 0;
  // With a signal frame: the index of the first frame whose address is an exact instruction (the
  // interrupted one), or -1.
  int interrupted = -1;
};

_Unwind_Reason_Code onFrame(_Unwind_Context* ctx, void* arg) {
  auto* w = static_cast<Walk*>(arg);
  int before_insn = 0;
  std::uintptr_t ip = _Unwind_GetIPInfo(ctx, &before_insn);
  if (ip == 0) return _URC_END_OF_STACK;
  if (w->skip > 0) {
    --w->skip;
    return _URC_NO_REASON;
  }
  if (w->depth >= w->max) return _URC_END_OF_STACK;
  // A return address points after the call; the call itself is the byte before.
  if (!before_insn) --ip;
  if (before_insn && w->interrupted < 0) w->interrupted = w->depth;
  w->pcs[w->depth++] = ip;
  return _URC_NO_REASON;
}

std::uintptr_t interruptedPc(const void* ucontext) {
  if (ucontext == nullptr) return 0;
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  return 0;
#endif
}

}  // namespace

[[gnu::noinline]] int CaptureStack(std::uintptr_t* pcs, int max, int skip) {
  Walk w{pcs, max, skip + 1};  // + this function
  _Unwind_Backtrace(onFrame, &w);
  return w.depth;
}

[[gnu::noinline]] int CaptureInterruptedStack(std::uintptr_t* pcs, int max, const void* ucontext) {
  if (max <= 0) return 0;
  // The handler's own frames and the signal trampoline come first; they are walked into a scratch
  // buffer and dropped.
  constexpr int kHandlerFrames = 24;
  std::uintptr_t scratch[kMaxFrames + kHandlerFrames];
  Walk w{scratch, (max < kMaxFrames ? max : kMaxFrames) + kHandlerFrames, 1};
  _Unwind_Backtrace(onFrame, &w);
  const std::uintptr_t pc = interruptedPc(ucontext);
  int from = w.interrupted;
  if (from < 0) {
    // No frame was marked as interrupted: look for the interrupted instruction itself.
    for (int i = 0; i < w.depth && pc != 0; ++i) {
      if (scratch[i] == pc) {
        from = i;
        break;
      }
    }
  }
  if (from < 0) {
    // The walk did not get past the trampoline: the interrupted instruction alone still says where.
    if (pc == 0) return 0;
    pcs[0] = pc;
    return 1;
  }
  int n = 0;
  for (int i = from; i < w.depth && n < max; ++i) pcs[n++] = scratch[i];
  return n;
}

}  // namespace qv::runtime::prof
