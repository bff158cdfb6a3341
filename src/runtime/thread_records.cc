/*
 * Collects two thread profiles: a table of stacks recorded when threads are created, and a
 * snapshot of every thread's current stack. For the snapshot, the requester publishes an array of
 * slots, one per thread id, and sends each other thread SIGURG with tgkill. Each thread's handler
 * writes its own slot and posts a semaphore, which the requester waits on until a deadline. The
 * requester then withdraws the request, waits for handlers still running, drains late posts and
 * turns each slot into a sample. g_request_mu keeps the shared globals describing one request at a
 * time.
 */
#include "runtime/thread_records.h"

#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/proc_threads.h"
#include "runtime/stack_capture.h"
#include "runtime/stack_table.h"

namespace qv::runtime::prof {

namespace {

using CreationTable = StackTable<1>;
constinit CreationTable g_creations;
// Set only through the hook's entry point; WriteThreadCreateProfile reads it only to decide
// whether to add the explanatory comment.
constinit std::atomic<bool> g_creation_hooked{false};

constexpr int kStackSignal = SIGURG;

// One thread's answer to a stack request.
struct StackSlot {
  pid_t tid = 0;
  // Stored last, with release ordering after depth and pcs, so a reader that acquires true sees
  // the whole stack; it also stops a second signal to the same thread from writing the slot again.
  std::atomic<bool> done{false};
  int depth = 0;
  std::uintptr_t pcs[kMaxFrames];
};

// The request being answered: the slots (nullptr between requests) and their number. A handler counts
// itself in g_in_handler before it looks at the request, so that the requester can wait for the
// handlers still writing before it reads or frees the slots.
std::atomic<StackSlot*> g_request{nullptr};
std::atomic<int> g_request_slots{0};
std::atomic<int> g_in_handler{0};
sem_t g_answers;
std::mutex g_request_mu;  // one request at a time; guards the handler's installation

// Runs on the interrupted thread, which finds the slot holding its own tid and captures the stack
// the signal interrupted; errno is saved and restored because gettid and sem_post run inside code
// that did not expect them.
void onStackSignal(int, siginfo_t* info, void* ucontext) {
  const int saved_errno = errno;
  g_in_handler.fetch_add(1);
  StackSlot* slots = g_request.load();
  // Only signals sent with tkill or tgkill carry SI_TKILL, so a SIGURG delivered by other means
  // leaves the slots and the semaphore untouched.
  if (slots != nullptr && info->si_code == SI_TKILL) {
    const pid_t self = ::gettid();
    const int n = g_request_slots.load();
    for (int i = 0; i < n; ++i) {
      StackSlot& s = slots[i];
      if (s.tid != self || s.done.load(std::memory_order_relaxed)) continue;
      s.depth = CaptureInterruptedStack(s.pcs, kMaxFrames, ucontext);
      s.done.store(true, std::memory_order_release);
      // Wakes the requester's sem_clockwait; sem_post may be called from a signal handler.
      sem_post(&g_answers);
      break;
    }
  }
  g_in_handler.fetch_sub(1);
  errno = saved_errno;
}

// Always called under g_request_mu, which is why a plain static flag is enough; the semaphore is
// initialised before the handler that posts to it is installed.
void installHandler() {
  static bool installed = false;
  if (installed) return;
  sem_init(&g_answers, 0, 0);
  struct sigaction sa {};
  sa.sa_sigaction = onStackSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(kStackSignal, &sa, nullptr);
  installed = true;
}

// Builds an absolute CLOCK_MONOTONIC deadline, e.g. tv_nsec 900,000,000 plus 250 ms gives ns
// 1,150,000,000, so tv_sec gains 1 and tv_nsec becomes 150,000,000.
timespec deadlineAfter(std::chrono::milliseconds wait) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const long long ns = ts.tv_nsec + static_cast<long long>(wait.count()) * 1'000'000;
  ts.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return ts;
}

}  // namespace

namespace detail {
[[gnu::noinline]] void RecordThreadCreationStack() {
  std::uintptr_t pcs[CreationTable::kDepth];
  const int depth = CaptureStack(pcs, CreationTable::kDepth, 2);  // this function and the entry point
  g_creations.Add(pcs, depth, {1});
}
}  // namespace detail

void MarkThreadCreationHooked() { g_creation_hooked.store(true, std::memory_order_relaxed); }
[[gnu::noinline]] void RecordThreadCreation() { detail::RecordThreadCreationStack(); }

void WriteThreadCreateProfile(ProfileBuilder& builder) {
  builder.SetSampleTypes({{"threadcreate", "count"}});
  builder.SetPeriod({"threadcreate", "count"}, 1);
  if (!g_creation_hooked.load(std::memory_order_relaxed)) {
    builder.AddComment("no thread-creation hook in this program: thread creation is not recorded");
  }
  std::vector<CreationTable::Record> records;
  g_creations.Snapshot(records);
  for (const CreationTable::Record& r : records) {
    builder.AddSample({r.pcs, static_cast<std::size_t>(r.depth)}, r.values, {}, true);
  }
}

void WriteTaskStacksProfile(ProfileBuilder& builder, std::chrono::milliseconds wait) {
  builder.SetSampleTypes({{"tasks", "count"}});
  builder.SetPeriod({"tasks", "count"}, 1);

  // Held for the whole request, because the globals below describe a single request and
  // installHandler depends on the lock.
  std::lock_guard request_lock(g_request_mu);
  installHandler();
  const pid_t self = ::gettid();
  const std::vector<pid_t> tids = ThreadIds();
  // The slots live in this frame and handlers write into them through g_request, so the request
  // must be withdrawn, and running handlers waited out, before the function returns.
  std::vector<StackSlot> slots(tids.size());
  for (std::size_t i = 0; i < tids.size(); ++i) slots[i].tid = tids[i];
  // The count is stored before the pointer, so a handler that sees the pointer also sees a count
  // that matches it.
  g_request_slots.store(static_cast<int>(slots.size()));
  g_request.store(slots.data());

  int asked = 0;
  const pid_t pid = getpid();
  for (StackSlot& s : slots) {
    // The caller captures its own stack directly and is not counted in `asked`.
    if (s.tid == self) {
      s.depth = CaptureStack(s.pcs, kMaxFrames, 0);
      s.done.store(true, std::memory_order_release);
    } else if (syscall(SYS_tgkill, pid, s.tid, kStackSignal) == 0) {
      ++asked;
    }
  }
  const timespec deadline = deadlineAfter(wait);
  // Waits for one post per signal sent; EINTR retries, while a timeout or any other error stops
  // the wait and leaves some slots unanswered.
  for (int answered = 0; answered < asked;) {
    if (sem_clockwait(&g_answers, CLOCK_MONOTONIC, &deadline) == 0) {
      ++answered;
    } else if (errno != EINTR) {
      break;
    }
  }
  // After this store, a handler that counts itself in sees nullptr and leaves the slots alone; the
  // loop that follows waits for any handler already counted.
  g_request.store(nullptr);
  while (g_in_handler.load() != 0) sched_yield();
  // Discards posts that arrived after the deadline, so the next request starts from a zero count.
  while (sem_trywait(&g_answers) == 0) {
  }

  const std::int64_t one[] = {1};
  for (StackSlot& s : slots) {
    const std::string name = ThreadName(s.tid);
    // A thread whose name is gone and that never answered is treated as ended; one that answered
    // is kept even without a name.
    if (name.empty() && !s.done.load(std::memory_order_acquire)) continue;  // the thread has ended
    const std::vector<Label> labels = {TextLabel("task", name.empty() ? std::to_string(s.tid) : name)};
    if (s.done.load(std::memory_order_acquire) && s.depth > 0) {
      builder.AddSample({s.pcs, static_cast<std::size_t>(s.depth)}, one, labels);
    } else {
      builder.AddNamedSample("[stack unavailable]", one, labels);
    }
  }
}

}  // namespace qv::runtime::prof
