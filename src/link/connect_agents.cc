#include "link/connect_agents.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "base/select.h"
#include "base/task.h"
#include "link/multiclose.h"
#include "log/log.h"
#include "runtime/robustly.h"

namespace qv::link {

namespace {

using namespace std::chrono_literals;

constexpr auto kRetryPause = 250ms;
// After a connection that ended within kGoodConnection the next attempt waits, twice as long each time
// up to kMaxRetryPause, so that a peer that accepts and closes at once is not dialled in a tight loop.
constexpr auto kGoodConnection = 1min;
constexpr std::chrono::nanoseconds kMaxRetryPause = 30s;
constexpr auto kShortConnectionLogEvery = 1min;
constexpr std::uint64_t kWarnEvery = 240;  // failures: a minute of attempts
constexpr mode_t kRunDirMode = 0755;
constexpr mode_t kSocketMode = 0700;

// The directory part of a path, cleaned: "." when there is none, "/" for a file under the root.
std::string dirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const bool rooted = !dir.empty() && dir.front() == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= dir.size()) {
    const std::size_t end = std::min(dir.find('/', start), dir.size());
    const std::string part = dir.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

// Creates `dir` and its missing parents; an existing directory (or a link to one) is fine.
Error mkdirAll(const std::string& dir, mode_t mode) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string prefix = dir.substr(0, pos);
    if (prefix.empty() || ::mkdir(prefix.c_str(), mode) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Error::New("mkdir " + prefix + ": " + std::strerror(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

class AgentLink : public std::enable_shared_from_this<AgentLink> {
 public:
  AgentLink(std::string path, std::string checkinName, bool active, std::vector<CommFunc> funcs, LinkEnv env)
      : path_(std::move(path)),
        checkinName_(std::move(checkinName)),
        active_(active),
        env_(std::move(env)),
        clock_(env_.clock != nullptr ? *env_.clock : Clock::Real()),
        exit_(active_ ? "intActive" : "intPassive"),
        funcs_(std::move(funcs)),
        restart_(std::make_shared<multicloseChanType>(active_ ? "restartActive" : "restartPassive")) {}

  LinkExit Exits() const { return {request_, done_}; }

  // The main routine.
  void Run() {
    // Outermost, so that the completion comes after the last check-in of the routine.
    struct EndedOnReturn {
      Signal& sig;
      ~EndedOnReturn() { sig.CloseOnce(); }
    } ended{*routineEnded_};
    std::shared_ptr<State> state;
    if (!checkinName_.empty() && env_.startCheckin) state = env_.startCheckin(checkinName_);
    std::optional<StateExit> exited;
    if (state) exited.emplace(*state);
    struct CloseOnReturn {
      multicloseChanType& sig;
      ~CloseOnReturn() { sig.close(); }
    } closeExit{exit_};
    if (active_) {
      activeLoop(state.get());
    } else {
      passiveLoop(state.get());
    }
  }

 private:
  void startWatcher() {
    Go("linkExitWatcher", [self = shared_from_this()] { self->watch(); });
  }

  void watch() {
    bool requested = false;
    Select().Recv(*request_, [&](std::optional<bool>) { requested = true; }).OnSignal(exit_.Ch).Run();
    if (requested) exit_.close();
    {
      std::lock_guard lock(mu_);
      // The functions see the stop before their connection fails under them, so they end quietly.
      restart_->close();
      if (listener_) listener_->Close();
      if (conn_) conn_->Close();
      if (prev_) prev_->Close();
    }
    running_.Wait();
    routineEnded_->Wait();
    done_->Close();
  }

  // Under mu_: one runner task per remaining function on `conn`.
  void startFunctionsLocked(const std::shared_ptr<Conn>& conn, const char* restartName) {
    restart_ = std::make_shared<multicloseChanType>(restartName);
    for (std::size_t i = 0; i < funcs_.size(); ++i) {
      running_.Add(1);
      Go("commFunc", [self = shared_from_this(), i, fn = funcs_[i], conn, restart = restart_] {
        const CommFuncExitcode code = fn(conn, restart->Ch);
        self->functionReturned(i, code, *conn, *restart);
      });
    }
  }

  void functionReturned(std::size_t i, CommFuncExitcode code, Conn& conn, multicloseChanType& restart) {
    {
      std::lock_guard lock(mu_);
      switch (code) {
        case CommFuncExitcode::CommDone:
          funcs_[i] = nullptr;
          if (!active_ &&
              std::none_of(funcs_.begin(), funcs_.end(), [](const CommFunc& f) { return bool(f); })) {
            exit_.close();
          }
          break;
        case CommFuncExitcode::CommExit:
          restart.close();
          conn.Close();
          exit_.close();
          break;
        default:
          restart.close();  // the other functions on this connection stop too
          conn.Close();
          break;
      }
    }
    running_.Done();
  }

  // Under mu_: drops the functions that are done; with none left the link ends.
  void removeDoneLocked() {
    std::erase_if(funcs_, [](const CommFunc& f) { return !f; });
    if (funcs_.empty()) exit_.close();
  }

  void failed(State* state, const Error& err, std::uint64_t& failures, const char* what) {
    if (state != nullptr) state->Error(err.Message());
    if (++failures % kWarnEvery == 0) log::Warnln(what, err);
    // The exit request cuts the pause short, so that a shutdown without a peer does not wait for it.
    sleepUnlessStopped(kRetryPause);
  }

  // Waits `pause`, or less if the link is asked to stop.
  void sleepUnlessStopped(std::chrono::nanoseconds pause) {
    std::unique_ptr<Timer> timer = clock_.NewTimer(pause);
    Select().Recv(timer->C(), [](std::optional<Timer::WallTime>) {}).OnSignal(exit_.Ch).Run();
  }

  // After a connection has ended: a short one makes the next attempt wait, longer each time.
  void pauseAfterConnection(Clock::MonoTime connectedAt, std::chrono::nanoseconds& backoff,
                            std::optional<Clock::MonoTime>& lastLogged) {
    const Clock::MonoTime now = clock_.Monotonic();
    if (now - connectedAt >= kGoodConnection) {
      backoff = kRetryPause;
      return;
    }
    if (!lastLogged || now - *lastLogged >= kShortConnectionLogEvery) {
      log::Warnf("connection to %s ended after %v; next attempt in %v", path_,
                 std::chrono::duration_cast<std::chrono::milliseconds>(now - connectedAt), backoff);
      lastLogged = now;
    }
    sleepUnlessStopped(backoff);
    backoff = std::min(backoff * 2, kMaxRetryPause);
  }

  void activeLoop(State* state) {
    startWatcher();
    std::uint64_t failures = 0;
    std::optional<Clock::MonoTime> connectedAt;  // of the connection whose functions ran last
    std::chrono::nanoseconds backoff = kRetryPause;
    std::optional<Clock::MonoTime> lastLogged;
    while (!exit_.isClosed()) {
      running_.Wait();
      if (connectedAt && !exit_.isClosed()) pauseAfterConnection(*connectedAt, backoff, lastLogged);
      connectedAt.reset();
      // Taken before the dial, so that a peer which sees the connection sees its time already taken.
      const Clock::MonoTime dialedAt = clock_.Monotonic();
      Error dialErr;
      {
        std::lock_guard lock(mu_);
        removeDoneLocked();
        if (conn_) conn_->Close();
        conn_.reset();
        restart_->close();
        if (!exit_.isClosed()) {
          Result<std::shared_ptr<Conn>> dialed = Dial(path_);
          conn_ = dialed.value;
          dialErr = dialed.err;
        }
      }
      if (exit_.isClosed()) return;
      if (dialErr) {
        failed(state, dialErr, failures, "error dialing connection:");
        continue;
      }
      if (state != nullptr) state->Ok();
      connectedAt = dialedAt;
      std::lock_guard lock(mu_);
      if (conn_ && !exit_.isClosed()) startFunctionsLocked(conn_, "restartActive2");
    }
  }

  std::unique_ptr<Listener> prepare() {
    const std::string dir = dirOf(path_);
    if (dir == "." || dir.back() == '/') {
      env_.fatal("invalid socket path " + path_);
      return nullptr;
    }
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
      // A socket left by an earlier listener is replaced; anything else is not ours to remove.
      if (!S_ISSOCK(st.st_mode)) {
        env_.fatal("invalid socket path " + path_ + " (it exists and is not a socket)");
        return nullptr;
      }
      ::unlink(path_.c_str());
    } else if (Error err = mkdirAll(dir, kRunDirMode)) {
      env_.fatal("error creating run dir: " + err.Message());
      return nullptr;
    }
    Result<std::unique_ptr<Listener>> listening = Listener::Listen(path_, kSocketMode);
    if (!listening.ok()) {
      env_.fatal(listening.err.Message());
      return nullptr;
    }
    return std::move(listening.value);
  }

  void passiveLoop(State* state) {
    std::unique_ptr<Listener> listener = prepare();
    if (!listener) {
      exit_.close();
      startWatcher();
      return;
    }
    Listener& accepting = *listener;
    {
      std::lock_guard lock(mu_);
      listener_ = std::move(listener);
    }
    startWatcher();
    std::uint64_t failures = 0;
    while (!exit_.isClosed()) {
      {
        std::lock_guard lock(mu_);
        prev_ = std::move(conn_);
        conn_.reset();
        running_.Add(1);  // so that the exit watcher waits for this accept
      }
      Result<std::shared_ptr<Conn>> accepted = accepting.Accept();
      {
        std::lock_guard lock(mu_);
        running_.Done();
        if (accepted.ok()) {
          if (exit_.isClosed()) {
            accepted.value->Close();
          } else {
            conn_ = accepted.value;
          }
        }
        if (prev_) prev_->Close();
      }
      running_.Wait();
      {
        std::lock_guard lock(mu_);
        prev_.reset();
        removeDoneLocked();
      }
      if (exit_.isClosed()) return;
      if (!accepted.ok()) {
        failed(state, accepted.err, failures, "error accepting connection:");
        continue;
      }
      if (state != nullptr) state->Ok();
      std::lock_guard lock(mu_);
      if (conn_ && !exit_.isClosed()) startFunctionsLocked(conn_, "restartPassive2");
    }
  }

  const std::string path_;
  const std::string checkinName_;
  const bool active_;
  LinkEnv env_;
  Clock& clock_;
  const std::shared_ptr<Chan<bool>> request_ = MakeChan<bool>(1);
  const std::shared_ptr<Signal> done_ = MakeSignal();
  const std::shared_ptr<Signal> routineEnded_ = MakeSignal();
  multicloseChanType exit_;  // the link's own exit signal
  WaitGroup running_;        // function runners, and a pending passive accept

  std::mutex mu_;
  std::vector<CommFunc> funcs_;                  // guarded by mu_; a cleared slot is a function that is done
  std::shared_ptr<Conn> conn_;                   // guarded by mu_
  std::shared_ptr<Conn> prev_;                   // guarded by mu_; passive: the connection being replaced
  std::shared_ptr<multicloseChanType> restart_;  // guarded by mu_
  std::unique_ptr<Listener> listener_;           // guarded by mu_
};

}  // namespace

LinkExit ConnectAgents(const std::string& path, const std::string& checkinName, bool active, Runner runner,
                       std::vector<CommFunc> funcs, LinkEnv env) {
  if (funcs.empty()) {
    LinkExit exits{MakeChan<bool>(1), MakeSignal()};
    exits.done->Close();
    return exits;
  }
  if (!env.fatal) env.fatal = [](const std::string& text) { log::Fatal(text); };
  auto link = std::make_shared<AgentLink>(path, checkinName, active, std::move(funcs), std::move(env));
  LinkExit exits = link->Exits();
  auto routine = [link] { link->Run(); };
  if (runner) {
    runner(routine);
  } else {
    runtime::GoRobust("connectAgents", routine, runtime::RunOptions{});
  }
  return exits;
}

}  // namespace qv::link
