#include "runtime/cpu_sampler.h"

#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/signal.h"
#include "base/task.h"
#include "runtime/proc_threads.h"
#include "runtime/stack_capture.h"

namespace qv::runtime::prof {

namespace {

using namespace std::chrono_literals;

constexpr auto kCollectEvery = 50ms;

// One sample on its way from a signal handler to the collector: 0 free, 1 being written, 2 ready.
struct Slot {
  std::atomic<int> state{0};
  pid_t tid = 0;
  int depth = 0;
  std::uintptr_t pcs[kMaxFrames];
};
constexpr std::size_t kSlots = 2048;  // 20 s of one busy thread at 100 Hz between two drains

// Shared with the handler. A handler counts itself in g_in_handler before it reads g_active, so that
// Stop can wait for the handlers still writing once it has cleared g_active.
Slot* g_slots = nullptr;  // mapped once by the first Start, never freed
std::atomic<bool> g_active{false};
std::atomic<int> g_in_handler{0};
std::atomic<std::uint64_t> g_next{0};
std::atomic<std::int64_t> g_lost{0};

void onProf(int, siginfo_t* info, void* ucontext) {
  const int saved_errno = errno;
  g_in_handler.fetch_add(1);
  if (g_active.load() && info->si_code == SI_TIMER) {
    Slot& s = g_slots[g_next.fetch_add(1, std::memory_order_relaxed) % kSlots];
    int expected = 0;
    if (s.state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
      s.tid = ::gettid();
      s.depth = CaptureInterruptedStack(s.pcs, kMaxFrames, ucontext);
      s.state.store(2, std::memory_order_release);
    } else {
      g_lost.fetch_add(1, std::memory_order_relaxed);
    }
  }
  g_in_handler.fetch_sub(1);
  errno = saved_errno;
}

// A profile being taken. Start and Stop hold g_control_mu throughout; the session's data is guarded by
// g_session_mu, which the collector takes for each pass.
struct Session {
  int hz = kCpuProfileHz;
  std::chrono::system_clock::time_point start;
  std::map<pid_t, timer_t> timers;
  std::map<pid_t, std::string> names;
  std::map<std::pair<pid_t, std::vector<std::uintptr_t>>, std::int64_t> counts;
  std::shared_ptr<Signal> stop = MakeSignal();
  std::shared_ptr<Signal> collector_done;
};
std::mutex g_control_mu;
std::mutex g_session_mu;
std::unique_ptr<Session> g_session;  // guarded by g_session_mu

// The processor-time clock of another thread of this process, as the kernel numbers it.
clockid_t threadCpuClock(pid_t tid) { return static_cast<clockid_t>((~static_cast<unsigned>(tid)) << 3 | 6); }

// Gives the thread its timer; the system's reason on failure.
Error arm(Session& s, pid_t tid) {
  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = SIGPROF;
  ev._sigev_un._tid = tid;  // glibc has no name for the thread-id member
  timer_t timer{};
  if (timer_create(threadCpuClock(tid), &ev, &timer) != 0)
    return Error::New(std::string("timer_create: ") + std::strerror(errno));
  const long period_ns = 1'000'000'000L / s.hz;
  itimerspec every{};
  every.it_interval.tv_nsec = period_ns;
  every.it_value.tv_nsec = period_ns;
  if (timer_settime(timer, 0, &every, nullptr) != 0) {
    const int err = errno;
    timer_delete(timer);
    return Error::New(std::string("timer_settime: ") + std::strerror(err));
  }
  s.timers.emplace(tid, timer);
  return {};
}

// Under g_session_mu: moves the ready samples into the session's counts and arms new threads.
void collectLocked(Session& s, bool arm_new) {
  for (std::size_t i = 0; i < kSlots; ++i) {
    Slot& slot = g_slots[i];
    if (slot.state.load(std::memory_order_acquire) != 2) continue;
    std::vector<std::uintptr_t> stack(slot.pcs, slot.pcs + slot.depth);
    ++s.counts[{slot.tid, std::move(stack)}];
    if (!s.names.contains(slot.tid)) s.names[slot.tid] = ThreadName(slot.tid);
    slot.state.store(0, std::memory_order_release);
  }
  if (!arm_new) return;
  for (pid_t tid : ThreadIds()) {
    if (!s.timers.contains(tid)) (void)arm(s, tid);  // a thread that ended meanwhile has no clock
  }
}

void installHandler() {
  static bool installed = false;  // under g_control_mu
  if (installed) return;
  struct sigaction sa {};
  sa.sa_sigaction = onProf;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPROF, &sa, nullptr);
  installed = true;
}

}  // namespace

Error StartCpuProfile(int hz) {
  std::lock_guard control(g_control_mu);
  {
    std::lock_guard lock(g_session_mu);
    if (g_session) return Error::New("cpu profiling already in use");
  }
  if (g_slots == nullptr) {
    void* p =
        mmap(nullptr, sizeof(Slot) * kSlots, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return Error::New(std::string("mmap: ") + std::strerror(errno));
    g_slots = static_cast<Slot*>(p);
    for (std::size_t i = 0; i < kSlots; ++i) new (&g_slots[i]) Slot{};  // every slot free
  }
  installHandler();
  auto s = std::make_unique<Session>();
  s->hz = hz > 0 && hz <= 1000 ? hz : kCpuProfileHz;
  s->start = std::chrono::system_clock::now();
  g_lost.store(0);
  g_active.store(true);
  if (Error err = arm(*s, ::gettid())) {
    g_active.store(false);
    return err;
  }
  for (pid_t tid : ThreadIds()) {
    if (!s->timers.contains(tid)) (void)arm(*s, tid);
  }
  s->collector_done = Go("prof-cpu", [stop = s->stop] {
    while (!stop->WaitFor(kCollectEvery)) {
      std::lock_guard lock(g_session_mu);
      if (g_session) collectLocked(*g_session, true);
    }
  });
  std::lock_guard lock(g_session_mu);
  g_session = std::move(s);
  return {};
}

void StopCpuProfile(ProfileBuilder& builder) {
  std::lock_guard control(g_control_mu);
  std::unique_ptr<Session> s;
  {
    std::lock_guard lock(g_session_mu);
    s = std::move(g_session);
  }
  if (!s) return;
  s->stop->Close();
  s->collector_done->Wait();
  for (auto& [tid, timer] : s->timers) timer_delete(timer);
  g_active.store(false);
  while (g_in_handler.load() != 0) sched_yield();
  collectLocked(*s, false);

  const auto end = std::chrono::system_clock::now();
  const std::int64_t period = 1'000'000'000LL / s->hz;
  builder.SetSampleTypes({{"samples", "count"}, {"cpu", "nanoseconds"}});
  builder.SetPeriod({"cpu", "nanoseconds"}, period);
  builder.SetTime(std::chrono::duration_cast<std::chrono::nanoseconds>(s->start.time_since_epoch()).count(),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(end - s->start).count());
  if (const std::int64_t lost = g_lost.load(); lost > 0) {
    builder.AddComment(std::to_string(lost) + " samples lost: the sample ring was full");
  }
  for (const auto& [key, count] : s->counts) {
    const auto& [tid, stack] = key;
    const std::string& name = s->names[tid];
    const std::int64_t values[] = {count, count * period};
    builder.AddSample(stack, values, {TextLabel("task", name.empty() ? std::to_string(tid) : name)});
  }
}

}  // namespace qv::runtime::prof
