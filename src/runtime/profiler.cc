/*
 * Runs the self-profiler loop: the option is parsed into a kind and a span, the recording rates of
 * that kind are raised for as long as the loop runs, and then each span is waited out on the clock
 * before one profile is recorded and handed to the sender. Every profile goes through build, which
 * fills a ProfileBuilder under one process-wide lock with one shared Symbolizer and gzips the
 * encoded bytes after the lock is released. A CPU profile is started before its span and stopped
 * after it; every other kind is read from its recorder at the end of the span.
 */
#include "runtime/profiler.h"

#include <mutex>

#include "base/contention.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/select.h"
#include "log/log.h"
#include "runtime/contention_records.h"
#include "runtime/cpu_sampler.h"
#include "runtime/heap_sampler.h"
#include "runtime/profile_proto.h"
#include "runtime/symbolizer.h"
#include "runtime/thread_records.h"

namespace qv::runtime::prof {

namespace {

using namespace std::chrono_literals;

// How long a thread has to answer a stack request of the tasks profile.
constexpr auto kStackAnswerWait = 200ms;

// Accepts exactly the six kind names, cpu included, although WriteProfile itself has no cpu
// branch.
bool knownKind(std::string_view kind) {
  for (std::string_view k : {kKindCpu, kKindHeap, kKindBlock, kKindMutex, kKindTasks, kKindThreads}) {
    if (kind == k) return true;
  }
  return false;
}

std::int64_t unixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Builds one profile with the process's symbolizer, which keeps the symbol tables it has read.
template <class Fill>
Result<std::vector<std::uint8_t>> build(Fill fill) {
  // Serializes every build, because the shared Symbolizer's caches change on each lookup.
  static std::mutex mu;
  // Created by the first build and never deleted, so symbol tables read for one profile are reused
  // by every later one.
  static Symbolizer* symbols = nullptr;  // lives as long as the process
  std::vector<std::uint8_t> raw;
  {
    std::lock_guard lock(mu);
    if (symbols == nullptr) symbols = new Symbolizer();
    ProfileBuilder builder(*symbols);
    builder.SetTime(unixNanos(std::chrono::system_clock::now()), 0);
    fill(builder);
    raw = builder.Encode();
  }
  // Compression runs after the lock is released, so a slow gzip does not hold up another build.
  return Gzip(raw);
}

// Sets the recording rates of a kind for as long as it lives.
class Rates {
 public:
  // Only heap, block and mutex change a rate; cpu, tasks and threads leave everything as it is.
  explicit Rates(std::string_view kind) : kind_(kind) {
    if (kind_ == kKindHeap) {
      previous_heap_rate_ = SetHeapSampleRate(kProfilingHeapSampleRate);
    } else if (kind_ == kKindBlock) {
      InstallContentionRecorder();
      contention::SetBlockProfileRate(kBlockProfileRate);
    } else if (kind_ == kKindMutex) {
      InstallContentionRecorder();
      contention::SetMutexProfileFraction(kMutexProfileFraction);
    }
  }
  // Heap gets its earlier rate back, but block and mutex recording are set to 0 rather than to any
  // earlier value.
  ~Rates() {
    if (kind_ == kKindHeap) {
      SetHeapSampleRate(previous_heap_rate_);
    } else if (kind_ == kKindBlock) {
      contention::SetBlockProfileRate(0);
    } else if (kind_ == kKindMutex) {
      contention::SetMutexProfileFraction(0);
    }
  }
  Rates(const Rates&) = delete;
  Rates& operator=(const Rates&) = delete;

 private:
  std::string_view kind_;
  // Meaningful only for the heap kind; it is what the destructor restores.
  std::int64_t previous_heap_rate_ = 0;
};

// Waits one span; false when the stop signal came first.
bool waitSpan(Clock& clock, std::chrono::nanoseconds span, const std::shared_ptr<Signal>& stop) {
  std::unique_ptr<Timer> timer = clock.NewTimer(span);
  // With no stop signal, the wait is a plain blocking receive on the timer.
  if (!stop) {
    timer->C().Recv();
    return true;
  }
  // The timer is the first case, so a result of 0 means the span ran out; any other result means
  // stop fired first.
  return Select().Recv(timer->C()).OnSignal(*stop).Run() == 0;
}

}  // namespace

Result<ProfileOption> ParseProfileOption(std::string_view option) {
  const std::size_t slash = option.find('/');
  // Requires exactly one slash: "cpu/30s" passes, while "cpu" and "cpu/3/0s" fail here.
  if (slash == std::string_view::npos || option.find('/', slash + 1) != std::string_view::npos) {
    return {{}, Error::New(Sprintf("prof: option '%s' isn't type/duration", option))};
  }
  ProfileOption out;
  out.kind = std::string(option.substr(0, slash));
  Result<std::chrono::nanoseconds> span = ParseDuration(option.substr(slash + 1));
  if (!span.ok()) return {{}, Error::New(Sprintf("prof: bad duration in option '%s': %v", option, span.err))};
  // A span of nothing would send profiles back to back for ever.
  if (span.value <= 0ns) {
    return {{},
            Error::New(Sprintf("prof: bad duration in option '%s': the span must be above zero", option))};
  }
  out.span = span.value;
  // The kind is checked last, so an option with both a bad span and a bad kind reports the span.
  if (!knownKind(out.kind)) return {{}, Error::New(Sprintf("prof: bad profile type in option '%s'", option))};
  return {std::move(out), {}};
}

Result<std::vector<std::uint8_t>> WriteProfile(std::string_view kind) {
  // The lambda captures the view, which is safe because build calls it before returning. An
  // unlisted kind yields a profile with only its time set.
  return build([kind](ProfileBuilder& b) {
    if (kind == kKindHeap) {
      WriteHeapProfile(b);
    } else if (kind == kKindBlock) {
      WriteBlockProfile(b);
    } else if (kind == kKindMutex) {
      WriteMutexProfile(b);
    } else if (kind == kKindTasks) {
      WriteTaskStacksProfile(b, kStackAnswerWait);
    } else if (kind == kKindThreads) {
      WriteThreadCreateProfile(b);
    }
  });
}

Error Profile(const ProfileSender& send, std::string_view option, const ProfileSeams& seams) {
  Result<ProfileOption> parsed = ParseProfileOption(option);
  if (!parsed.ok()) return parsed.err;
  const ProfileOption& opt = parsed.value;
  Clock& clock = seams.clock != nullptr ? *seams.clock : Clock::Real();
  // Held for the whole loop; since the loop ends only through return, the destructor restores the
  // rates on every exit path.
  const Rates rates(opt.kind);
  log::Printf("will send %s profile every %v", opt.kind, opt.span);
  for (;;) {
    Result<std::vector<std::uint8_t>> profile;
    if (opt.kind == kKindCpu) {
      // Started before the wait so that the samples cover the whole span.
      if (Error err = StartCpuProfile())
        return Error::New(Sprintf("prof: error starting CPU profile: %v", err));
      const bool spanned = waitSpan(clock, opt.span, seams.stop);
      // The profile is stopped and built even when stop came first, so the recorder is left
      // stopped; it is then dropped unsent.
      profile = build([](ProfileBuilder& b) { StopCpuProfile(b); });
      if (!spanned) return {};
    } else {
      if (!waitSpan(clock, opt.span, seams.stop)) return {};
      profile = WriteProfile(opt.kind);
    }
    // A build error skips the send, and the loop goes on with the next span either way.
    Error err = profile.err;
    if (err.IsNil()) err = send(opt.kind, profile.value);
    if (err) {
      log::Warnln("error sending", opt.kind, "profile:", err);
    } else {
      log::Println("sent", opt.kind, "profile");
    }
  }
}

}  // namespace qv::runtime::prof
