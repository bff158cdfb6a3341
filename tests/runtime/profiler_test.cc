/*
 * Tests Profile for each profile kind on a fake clock: a known out-of-line function produces the
 * activity during one span, and `go tool pprof` reads the gzip profile the sender captured and
 * must name that function. profileOnce fixes the order: wait until the profiler arms its span
 * timer, run the activity, advance the clock one second, wait until the next span is armed, then
 * close the stop signal and join. Other tests cover failed sending, which is logged while
 * profiling goes on, and option parsing errors.
 */
#include "runtime/profiler.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/peers.h"
#include "base/chan.h"
#include "base/futex_mutex.h"
#include "base/task.h"
#include "runtime/heap_sampler.h"

#if defined(__SANITIZE_THREAD__)
#define QV_TSAN 1
#endif

namespace qv::runtime::prof {
namespace {

using namespace std::chrono_literals;

// --- Known code for the profiles to find. Out of line, so that each keeps its own frame. ---

// Uses about `ms` milliseconds of this thread's processor time, nearly all of it in this function.
[[gnu::noinline]] std::uint64_t BurnCpuForProfile(int ms) {
  // A linear congruential step keeps the processor busy; the empty asm with a "+r" operand hides x
  // from the optimizer, so the loop cannot be removed or reduced to a formula.
  std::uint64_t x = 1;
  for (;;) {
    for (int i = 0; i < 1'000'000; ++i) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      asm volatile("" : "+r"(x));
    }
    timespec ts{};
    // Thread CPU time is checked once per million steps; with ms=300 the function returns once the
    // thread has used 300 ms of processor time in total.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    if (ts.tv_sec * 1000 + ts.tv_nsec / 1'000'000 >= ms) return x;
  }
}

// The two allocating functions write different marks, so that the compiler cannot fold them into one.
[[gnu::noinline]] char* AllocateLargeBlockForProfile(std::size_t size) {
  char* p = new char[size];
  p[0] = 'k';
  // The empty asm that takes p, with a memory clobber, keeps the allocation and its store from
  // being removed.
  asm volatile("" : : "r"(p) : "memory");
  return p;
}

[[gnu::noinline]] char* AllocateBlockToFreeForProfile(std::size_t size) {
  char* p = new char[size];
  p[0] = 'f';
  asm volatile("" : : "r"(p) : "memory");
  return p;
}

[[gnu::noinline]] void ParkForStackProfile(Signal& entered, Signal& release) {
  // Closing entered before waiting lets the test take the profile only once this frame is on the
  // stack.
  entered.Close();
  release.Wait();
  asm volatile("" ::: "memory");  // keeps this frame on the stack: no tail call
}

[[gnu::noinline]] std::thread StartThreadForProfile(Signal& release) {
  // The thread holds release by reference, so the caller must keep the signal alive until the
  // thread is joined.
  return std::thread([&release] { release.Wait(); });
}

[[gnu::noinline]] void ReceiveForBlockProfile(Chan<int>& ch) {
  // Receives until Recv yields nothing after the channel closes; between values the thread sleeps
  // inside Recv.
  while (ch.Recv()) {
  }
}

[[gnu::noinline]] void LockForMutexProfile(FutexMutex& mu) {
  mu.lock();
  mu.unlock();
}

// --- Helpers ---

// Waits until thread `tid` sleeps in a futex wait, on the word at `word` when one is given. Polls the
// kernel's view of the thread's current system call; the test's time limit bounds it.
void waitUntilInFutex(pid_t tid, const void* word = nullptr) {
  // The syscall file starts with the system call number and then its first argument in hex; for
  // futex that argument is the address of the futex word.
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  for (;;) {
    std::ifstream in(path);
    long nr = -1;
    std::string arg;
    in >> nr >> arg;
    if (nr == SYS_futex &&
        (word == nullptr || std::stoull(arg, nullptr, 16) == reinterpret_cast<std::uintptr_t>(word))) {
      return;
    }
    std::this_thread::yield();
  }
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose returns the command's exit status; a nonzero status fails the test and shows the
  // output.
  EXPECT_EQ(pclose(p), 0) << cmd << "\n" << out;
  return out;
}

// Runs the profiler for one span of a kind on a fake clock; each test starts with a sender that
// succeeds.
class ProfilerTest : public ::testing::Test {
 protected:
  // `during` runs once the profiler waits out its first span; then the span ends, the profile is sent,
  // and the profiler is stopped at the start of the next span. Returns the profile it sent.
  std::string profileOnce(const std::string& kind, const std::function<void()>& during) {
    FakeClock clock;
    auto stop = MakeSignal();
    Error err;
    std::vector<std::string> kinds;
    std::string sent;
    // Records each kind sent and keeps the last profile's bytes; returns send_error_, which is nil
    // unless a test sets it.
    const ProfileSender send = [&](std::string_view k, const std::vector<std::uint8_t>& profile) {
      kinds.emplace_back(k);
      sent.assign(profile.begin(), profile.end());
      return send_error_;
    };
    std::shared_ptr<Signal> done = Go("profiler", [&] {
      err = Profile(send, kind + "/1s", ProfileSeams{&clock, stop});
    });
    // The profiler's first timer is armed, so anything done in `during` happens inside the span.
    clock.BlockUntilTimers(1);
    during();
    clock.Advance(1s);
    clock.BlockUntilTimers(1);  // sent, and the next span has begun
    stop->Close();
    done->Wait();
    EXPECT_TRUE(err.IsNil()) << err.Message();
    EXPECT_EQ(kinds, std::vector<std::string>{kind});
    // 0x1f 0x8b is the gzip magic.
    EXPECT_EQ(sent.substr(0, 2), "\x1f\x8b") << "gzip-compressed";
    return sent;
  }

  // `go tool pprof` with `args` over the profile.
  std::string pprof(const std::string& profile, const std::string& args) {
    const std::string file = dir_.Write("profile.pb.gz", profile);
    // HOME and PPROF_TMPDIR point at the scratch directory so that pprof writes nothing outside
    // it.
    return run("HOME=" + dir_.path() + " PPROF_TMPDIR=" + dir_.path() + " go tool pprof " + args + " " +
               file + " 2>&1");
  }

  // The first `n` entries of `pprof -top`.
  std::vector<std::string> top(const std::string& profile, const std::string& args, std::size_t n) {
    std::istringstream out(pprof(profile, "-top " + args));
    std::vector<std::string> entries;
    std::string line;
    bool table = false;
    // Lines up to and including the header containing "flat%" are skipped; the next n lines are
    // the entries.
    while (std::getline(out, line) && entries.size() < n) {
      if (table) entries.push_back(line);
      if (line.find("flat%") != std::string::npos) table = true;
    }
    return entries;
  }

  Error send_error_;
  api::testing::TempDir dir_;
};

bool anyContains(const std::vector<std::string>& lines, const std::string& what) {
  for (const std::string& l : lines) {
    if (l.find(what) != std::string::npos) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

TEST_F(ProfilerTest, CpuProfileNamesTheBusyFunction) {
#ifdef QV_TSAN
  GTEST_SKIP() << "ThreadSanitizer holds asynchronous signals back until the thread calls into it";
#endif
  auto go = MakeSignal();
  std::thread busy([&] {
    go->Wait();
    BurnCpuForProfile(300);
  });
  // The thread waits on go, so all its CPU burning falls inside the profiled span.
  const std::string profile = profileOnce("cpu", [&] {
    go->Close();
    busy.join();
  });
  const std::vector<std::string> entries = top(profile, "", 3);
  EXPECT_TRUE(anyContains(entries, "qv::runtime::prof::(anonymous namespace)::BurnCpuForProfile(int)"))
      << joined(entries);
  const std::string all = pprof(profile, "-top");
  // "_Z" begins every Itanium-mangled C++ name.
  EXPECT_EQ(all.find("_Z"), std::string::npos) << "names are demangled\n" << all;
}

TEST_F(ProfilerTest, HeapProfileAttributesLargeAllocationsAndTellsWhatIsStillInUse) {
  if (!HeapHooked()) GTEST_SKIP() << "no allocation hook linked";
  // 16 MiB; the freed block is half of that, 8 MiB.
  constexpr std::size_t kBig = 16 << 20;
  std::unique_ptr<char[]> kept;
  const std::int64_t rate_before = HeapSampleRate();
  const std::string profile = profileOnce("heap", [&] {
    EXPECT_EQ(HeapSampleRate(), kProfilingHeapSampleRate);
    kept.reset(AllocateLargeBlockForProfile(kBig));
    // Allocated and freed within the span, so it counts toward allocated space but not space in
    // use.
    delete[] AllocateBlockToFreeForProfile(kBig / 2);
  });
  EXPECT_EQ(HeapSampleRate(), rate_before) << "the previous rate is restored";

  const std::vector<std::string> in_use = top(profile, "-sample_index=inuse_space", 3);
  ASSERT_FALSE(in_use.empty());
  EXPECT_TRUE(anyContains({in_use[0]}, "AllocateLargeBlockForProfile(unsigned long)")) << joined(in_use);
  EXPECT_FALSE(anyContains(in_use, "AllocateBlockToFreeForProfile")) << joined(in_use);
  const std::vector<std::string> allocated = top(profile, "-sample_index=alloc_space", 2);
  ASSERT_EQ(allocated.size(), 2u);
  EXPECT_TRUE(anyContains({allocated[0]}, "AllocateLargeBlockForProfile(unsigned long)"))
      << joined(allocated);
  EXPECT_TRUE(anyContains({allocated[1]}, "AllocateBlockToFreeForProfile(unsigned long)"))
      << joined(allocated);
}

TEST_F(ProfilerTest, TaskStacksShowWhereEachTaskWaits) {
  auto entered = MakeSignal();
  auto release = MakeSignal();
  // The probe task parks in a known frame; waiting on entered ensures that frame exists when the
  // stacks are taken.
  std::shared_ptr<Signal> probe = Go("stack-probe", [&] { ParkForStackProfile(*entered, *release); });
  entered->Wait();
  const std::string profile = profileOnce("tasks", [] {});
  release->Close();
  probe->Wait();
  EXPECT_NE(pprof(profile, "-traces -tagfocus=task=stack-probe").find("ParkForStackProfile"),
            std::string::npos);
  EXPECT_NE(pprof(profile, "-tags").find("stack-probe"), std::string::npos);
}

TEST_F(ProfilerTest, ThreadCreationProfileNamesTheCreator) {
  auto release = MakeSignal();
  std::thread t = StartThreadForProfile(*release);
  const std::string profile = profileOnce("threads", [] {});
  release->Close();
  t.join();
  EXPECT_NE(pprof(profile, "-traces").find("StartThreadForProfile"), std::string::npos)
      << pprof(profile, "-traces");
}

TEST_F(ProfilerTest, BlockProfileRecordsAWaitingReceiver) {
  auto ch = MakeChan<int>(0);
  std::atomic<pid_t> tid{0};
  std::thread receiver([&] {
    // The thread id lets the helper watch this thread's system call in /proc.
    tid = ::gettid();
    ReceiveForBlockProfile(*ch);
  });
  while (tid.load() == 0) std::this_thread::yield();
  const std::string profile = profileOnce("block", [&] {
    for (int i = 0; i < 5; ++i) {
      // Each send waits until the receiver sleeps in a futex, so every value meets a blocked
      // receiver and its wait is recorded.
      waitUntilInFutex(tid);
      ch->Send(i);
    }
    ch->Close();
    receiver.join();
  });
  EXPECT_NE(pprof(profile, "-traces").find("ReceiveForBlockProfile"), std::string::npos)
      << pprof(profile, "-traces");
}

TEST_F(ProfilerTest, MutexProfileRecordsContendedLocks) {
  FutexMutex mu;
  auto go = MakeChan<int>(0);
  auto done = MakeChan<int>(0);
  std::atomic<pid_t> tid{0};
  std::thread locker([&] {
    tid = ::gettid();
    while (go->Recv()) {
      LockForMutexProfile(mu);
      done->Send(1);
    }
  });
  const std::string profile = profileOnce("mutex", [&] {
    // One contended lock in 10 is recorded: 200 of them leave none out with odds of 1 in 10^9.
    for (int i = 0; i < 200; ++i) {
      // The main thread holds mu, tells the locker to lock, waits until the locker sleeps on the
      // futex word at &mu, and then unlocks, so each of the 200 rounds is contended; waiting on
      // done makes each round start with mu free.
      mu.lock();
      go->Send(1);
      waitUntilInFutex(tid, &mu);
      mu.unlock();
      done->Recv();
    }
    go->Close();
    locker.join();
  });
  EXPECT_NE(pprof(profile, "-traces").find("LockForMutexProfile"), std::string::npos)
      << pprof(profile, "-traces");
}

TEST_F(ProfilerTest, SendingFailuresAreLoggedAndProfilingGoesOn) {
  // Every send fails, yet profileOnce still expects Profile to return nil and the next span to
  // start.
  send_error_ = Error::New("HTTP Status Code: 503 Service Unavailable");
  api::testing::LogCapture log;
  profileOnce("threads", [] {});
  const std::string all = log.All();
  EXPECT_NE(all.find("will send threads profile every 1s"), std::string::npos) << all;
  EXPECT_NE(all.find("error sending threads profile: HTTP Status Code: 503 Service Unavailable"),
            std::string::npos)
      << all;
}

TEST(ProfileOption, BadOptionsEndTheTaskWithTheirError) {
  struct Case {
    const char* option;
    const char* error;
  };
  const Case cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/30s/x", "prof: option 'cpu/30s/x' isn't type/duration"},
      {"", "prof: option '' isn't type/duration"},
      {"disk/30s", "prof: bad profile type in option 'disk/30s'"},
      {"cpu/soon", "prof: bad duration in option 'cpu/soon': time: invalid duration \"soon\""},
      {"heap/30", "prof: bad duration in option 'heap/30': time: missing unit in duration \"30\""},
      {"cpu/0s", "prof: bad duration in option 'cpu/0s': the span must be above zero"},
      {"block/-5s", "prof: bad duration in option 'block/-5s': the span must be above zero"},
  };
  const ProfileSender send = [](std::string_view, const std::vector<std::uint8_t>&) {
    ADD_FAILURE() << "a bad option sends nothing";
    return Error();
  };
  // A bad option returns its error before any profile is sent.
  for (const Case& c : cases) {
    EXPECT_EQ(Profile(send, c.option).Message(), c.error) << c.option;
  }
  for (const char* kind : {"cpu", "heap", "block", "mutex", "tasks", "threads"}) {
    // Each kind accepts a compound duration: 1m30s parses to 90 seconds.
    Result<ProfileOption> opt = ParseProfileOption(std::string(kind) + "/1m30s");
    EXPECT_TRUE(opt.ok()) << kind;
    EXPECT_EQ(opt.value.span, 90s);
  }
}

}  // namespace
}  // namespace qv::runtime::prof
