// The socket link in both roles over real unix sockets: retries, restarts, the ways it ends, the
// passive set-up with its refusals, and a second client taking over.

#include "link/connect_agents.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "gobpeer.h"
#include "link/conn.h"
#include "link_test_support.h"
#include "log/capture_output.h"

namespace qv::link {
namespace {

using namespace std::chrono_literals;
using testing::RecordingCheckins;
using testing::RecvWithin;

constexpr auto kEnd = 20s;  // bounded waits for what must happen

std::string readAll(Conn& c) {
  std::string out;
  std::uint8_t buf[256];
  for (;;) {
    const Result<std::size_t> r = c.Read(buf);
    if (r.err) return out;
    out.append(reinterpret_cast<const char*>(buf), r.value);
  }
}

int countLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ConnectAgents, WithoutFunctionsStartsNothing) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/run/ipc";
  for (bool active : {true, false}) {
    bool ran = false;
    const LinkExit exits =
        ConnectAgents(path, "link", active, [&](std::function<void()>) { ran = true; }, {});
    EXPECT_TRUE(exits.done->Closed());
    EXPECT_FALSE(ran);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/run"));
  }
}

// The metrics agent is not there: every attempt fails, the component shows "Error", and the warning
// comes at the 240th failure (a minute of attempts 250 ms apart) and not before. Once a listener
// appears the functions run and the component turns "OK".
TEST(ConnectAgents, ActiveRoleRetriesAndWarnsEveryMinute) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/ipc";
  FakeClock clock;
  RecordingCheckins checkins;
  log::CaptureOutput logs;
  auto started = MakeChan<int>(4);
  std::vector<CommFunc> funcs{[&](const std::shared_ptr<Conn>&, const std::shared_ptr<Signal>& restart) {
    started->Send(1);
    restart->Wait();
    return CommFuncExitcode::CommRestart;
  }};
  const LinkExit exits =
      ConnectAgents(path, "link", true, nullptr, funcs, {checkins.Starter(), &clock, nullptr});

  for (int failure = 1; failure <= 241; ++failure) {
    clock.BlockUntilTimers(1);  // the attempt failed and the link pauses
    EXPECT_EQ(countLines(logs.Text(), "error dialing connection: dial unix " + path + ": connect: "),
              failure < 240 ? 0 : 1)
        << failure;
    if (failure == 241) break;
    clock.Advance(250ms);
  }
  EXPECT_EQ(checkins.History("link").front(), kStateStarted);
  EXPECT_EQ(checkins.History("link").back(), kStateError);

  Result<std::unique_ptr<Listener>> listener = Listener::Listen(path, 0700);
  ASSERT_TRUE(listener.ok()) << listener.err.Message();
  clock.Advance(250ms);
  ASSERT_TRUE(RecvWithin(*started));
  EXPECT_TRUE(checkins.WaitFor("link", kStateOK));

  exits.request->Close();
  EXPECT_TRUE(exits.done->WaitFor(kEnd));
  EXPECT_TRUE(checkins.WaitFor("link", kStateExited));
}

// An exit request ends the link in the pause between two failed attempts, without waiting it out.
TEST(ConnectAgents, ExitRequestCutsTheRetryPauseShort) {
  testing::TempDir dir;
  FakeClock clock;
  RecordingCheckins checkins;
  std::vector<CommFunc> funcs{[](const std::shared_ptr<Conn>&, const std::shared_ptr<Signal>&) {
    return CommFuncExitcode::CommDone;
  }};
  const LinkExit exits =
      ConnectAgents(dir.path() + "/ipc", "link", true, nullptr, funcs, {checkins.Starter(), &clock, nullptr});
  clock.BlockUntilTimers(1);  // the first attempt failed and the link pauses
  exits.request->Close();
  EXPECT_TRUE(exits.done->WaitFor(kEnd));  // the fake clock never moves
  EXPECT_TRUE(checkins.WaitFor("link", kStateExited));
}

// A peer that accepts and closes at once: the link waits before each new attempt, 250 ms and then twice
// as long each time, warns at most once a minute, and after a connection that lasted a minute starts
// again from 250 ms.
TEST(ConnectAgents, ActiveRoleBacksOffAfterConnectionsThatEndAtOnce) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/ipc";
  Result<std::unique_ptr<Listener>> listener = Listener::Listen(path, 0700);
  ASSERT_TRUE(listener.ok());
  FakeClock clock;
  log::CaptureOutput logs;
  auto accepted = MakeChan<int>(64);
  auto hold = MakeSignal();     // while open, the peer closes each connection at once
  auto release = MakeSignal();  // ends the one held connection
  std::shared_ptr<Signal> peer = Go("peer", [&] {
    for (int n = 1;; ++n) {
      Result<std::shared_ptr<Conn>> c = listener.value->Accept();
      if (!c.ok()) return;
      accepted->Send(n);
      if (hold->Closed() && !release->Closed()) release->Wait();
      c.value->Close();
    }
  });
  std::vector<CommFunc> funcs{[](const std::shared_ptr<Conn>& conn, const std::shared_ptr<Signal>&) {
    std::uint8_t buf[64];
    while (!conn->Read(buf).err) {
    }
    return CommFuncExitcode::CommRestart;
  }};
  const LinkExit exits = ConnectAgents(path, "", true, nullptr, funcs, {nullptr, &clock, nullptr});
  const std::string warning = "connection to " + path + " ended after ";

  // Each pause: the link waits on its timer, and only the full pause lets the next attempt through.
  int connections = 0;
  for (const auto pause : {250ms, 500ms, 1000ms}) {
    ASSERT_EQ(RecvWithin(*accepted), ++connections);
    clock.BlockUntilTimers(1);
    if (pause > 250ms) {
      clock.Advance(pause - 250ms);
      EXPECT_FALSE(RecvWithin(*accepted, 50ms))
          << "attempt before the pause of " << pause.count() << "ms ended";
    }
    if (pause == 1000ms) hold->Close();  // the next connection is held open
    clock.Advance(pause - (pause > 250ms ? pause - 250ms : 0ms));
  }
  EXPECT_EQ(countLines(logs.Text(), warning), 1) << logs.Text();

  // A connection of a minute: afterwards the pause starts again at 250 ms, and the warning may repeat.
  ASSERT_EQ(RecvWithin(*accepted), ++connections);
  clock.Advance(61s);
  release->Close();
  ASSERT_EQ(RecvWithin(*accepted), ++connections);  // at once: no pause after a good connection
  clock.BlockUntilTimers(1);
  clock.Advance(250ms);
  ASSERT_EQ(RecvWithin(*accepted), ++connections);
  EXPECT_EQ(countLines(logs.Text(), warning), 2) << logs.Text();

  exits.request->Close();
  EXPECT_TRUE(exits.done->WaitFor(kEnd));
  listener.value->Close();
  EXPECT_TRUE(peer->WaitFor(kEnd));
}

// A function that reports the connection broken makes the link connect again and start every
// function that is not done; a function that is done is not started again.
TEST(ConnectAgents, RestartsFunctionsOnANewConnection) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/ipc";
  Result<std::unique_ptr<Listener>> listener = Listener::Listen(path, 0700);
  ASSERT_TRUE(listener.ok());

  std::atomic<int> restartCalls = 0;
  std::atomic<int> doneCalls = 0;
  auto blocked = MakeChan<int>(4);
  std::vector<CommFunc> funcs{
      [&](const std::shared_ptr<Conn>&, const std::shared_ptr<Signal>& restart) {
        if (++restartCalls == 1) return CommFuncExitcode::CommRestart;
        blocked->Send(1);
        restart->Wait();
        return CommFuncExitcode::CommRestart;
      },
      [&](const std::shared_ptr<Conn>&, const std::shared_ptr<Signal>&) {
        ++doneCalls;
        return CommFuncExitcode::CommDone;
      },
  };
  const LinkExit exits = ConnectAgents(path, "", true, nullptr, funcs);

  Result<std::shared_ptr<Conn>> first = listener.value->Accept();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(readAll(*first.value), "");  // the link closes the broken connection
  Result<std::shared_ptr<Conn>> second = listener.value->Accept();
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(RecvWithin(*blocked));
  EXPECT_EQ(restartCalls.load(), 2);
  EXPECT_EQ(doneCalls.load(), 1);

  exits.request->Send(true);  // sending asks for the end as closing does
  EXPECT_TRUE(exits.done->WaitFor(kEnd));
  EXPECT_EQ(readAll(*second.value), "");
}

// A function that stops the link ends it even while another function is blocked reading: its
// connection is closed under it, and the completion waits for it to return.
TEST(ConnectAgents, ExitFromOneFunctionStopsTheOtherBlockedInARead) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/ipc";
  Result<std::unique_ptr<Listener>> listener = Listener::Listen(path, 0700);
  ASSERT_TRUE(listener.ok());
  auto go = MakeChan<int>(1);
  std::atomic<bool> readerReturned = false;
  std::string readError;
  std::vector<CommFunc> funcs{
      [&](const std::shared_ptr<Conn>& conn, const std::shared_ptr<Signal>&) {
        std::uint8_t b[1];
        readError = conn->Read(b).err.Message();
        readerReturned = true;
        return CommFuncExitcode::CommRestart;
      },
      [&](const std::shared_ptr<Conn>&, const std::shared_ptr<Signal>&) {
        go->Recv();
        return CommFuncExitcode::CommExit;
      },
  };
  const LinkExit exits = ConnectAgents(path, "", true, nullptr, funcs);
  Result<std::shared_ptr<Conn>> peer = listener.value->Accept();
  ASSERT_TRUE(peer.ok());
  go->Send(1);
  EXPECT_TRUE(exits.done->WaitFor(kEnd));
  EXPECT_TRUE(readerReturned.load());
  EXPECT_EQ(readError, "read unix " + path + ": use of closed network connection");
  EXPECT_EQ(readAll(*peer.value), "");
}

// A client of a passive link: the active side of another link, which dials until the passive side
// listens, and then holds its one connection until the client is destroyed.
class Client {
 public:
  explicit Client(const std::string& path) {
    auto got = conns_;
    exits_ = ConnectAgents(path, "", true, nullptr,
                           {[got](const std::shared_ptr<Conn>& conn, const std::shared_ptr<Signal>& restart) {
                             got->Send(conn);
                             restart->Wait();
                             return CommFuncExitcode::CommExit;
                           }});
    conn = RecvWithin(*conns_).value_or(nullptr);
  }
  ~Client() {
    exits_.request->Close();
    exits_.done->Wait();
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::shared_ptr<Conn> conn;

 private:
  std::shared_ptr<Chan<std::shared_ptr<Conn>>> conns_ = MakeChan<std::shared_ptr<Conn>>(1);
  LinkExit exits_;
};

class PassiveLink : public ::testing::Test {
 protected:
  LinkExit start(const std::string& path, std::vector<CommFunc> funcs) {
    LinkEnv env;
    env.startCheckin = checkins_.Starter();
    env.fatal = [this](const std::string& text) { fatal_.push_back(text); };
    return ConnectAgents(path, "passive", false, nullptr, std::move(funcs), env);
  }

  // A function that reports each connection it runs on and holds it until told to stop.
  CommFunc holder() {
    return [this](const std::shared_ptr<Conn>& conn, const std::shared_ptr<Signal>& restart) {
      conns_->Send(conn);
      std::uint8_t b[1];
      const Result<std::size_t> r = conn->Read(b);  // ends when the connection is closed either way
      if (r.ok()) restart->Wait();
      return CommFuncExitcode::CommRestart;
    };
  }

  testing::TempDir dir_;
  RecordingCheckins checkins_;
  std::vector<std::string> fatal_;
  std::shared_ptr<Chan<std::shared_ptr<Conn>>> conns_ = MakeChan<std::shared_ptr<Conn>>(8);
};

TEST_F(PassiveLink, RefusesSocketPathsWithoutAProperDirectory) {
  std::ofstream(dir_.path() + "/file") << "keep me";
  struct Case {
    std::string path;
    std::string fatal;
  };
  const Case cases[] = {
      {"ipc", "invalid socket path ipc"},
      {"./ipc", "invalid socket path ./ipc"},
      {"/ipc", "invalid socket path /ipc"},
      {"/tmp/../ipc", "invalid socket path /tmp/../ipc"},
      {dir_.path() + "/file", "invalid socket path " + dir_.path() + "/file (it exists and is not a socket)"},
      {dir_.path() + "/file/sub/ipc",
       "error creating run dir: mkdir " + dir_.path() + "/file: Not a directory"},
  };
  for (const Case& c : cases) {
    fatal_.clear();
    const LinkExit exits = start(c.path, {holder()});
    EXPECT_TRUE(exits.done->WaitFor(kEnd)) << c.path;
    EXPECT_EQ(fatal_, std::vector<std::string>{c.fatal});
  }
  EXPECT_FALSE(std::filesystem::exists("ipc"));
  EXPECT_EQ(testing::ReadFile(dir_.path() + "/file"), "keep me");
}

// The run directory is made with its parents, a socket left by an earlier listener (one that ended
// without removing it) is replaced, and the new socket admits its owner only. A link that stops
// removes its socket.
TEST_F(PassiveLink, CreatesTheRunDirectoryAndReplacesAStaleSocket) {
  const std::string runDir = dir_.path() + "/var/run/qv";
  const std::string path = runDir + "/ipc";
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      path.copy(addr.sun_path, sizeof addr.sun_path - 1);
      ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
      ::close(stale);
      ASSERT_FALSE(Dial(path).ok());
    }
    const LinkExit exits = start(path, {holder()});
    Client client(path);
    ASSERT_TRUE(client.conn);
    ASSERT_TRUE(RecvWithin(*conns_));
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(runDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0700, 0700u);
    EXPECT_EQ(st.st_mode & 0022, 0u);
    exits.request->Close();
    EXPECT_TRUE(exits.done->WaitFor(kEnd));
    EXPECT_EQ(readAll(*client.conn), "");
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  EXPECT_TRUE(fatal_.empty());
}

TEST_F(PassiveLink, ASecondClientTakesOver) {
  const std::string path = dir_.path() + "/ipc";
  const LinkExit exits = start(path, {holder(), holder()});
  Client first(path);
  ASSERT_TRUE(first.conn);
  const auto a = RecvWithin(*conns_);
  const auto b = RecvWithin(*conns_);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(checkins_.WaitFor("passive", kStateOK));

  Result<std::shared_ptr<Conn>> second = Dial(path);  // the listener is up: no need to retry
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(readAll(*first.conn), "");  // the first client's connection is closed
  const auto c = RecvWithin(*conns_);
  const auto d = RecvWithin(*conns_);
  ASSERT_TRUE(c && d);
  EXPECT_NE(*c, *a);
  EXPECT_TRUE(checkins_.WaitFor("passive", kStateOK, 2));

  exits.request->Close();
  EXPECT_TRUE(exits.done->WaitFor(kEnd));
  EXPECT_EQ(readAll(*second.value), "");
  EXPECT_TRUE(checkins_.WaitFor("passive", kStateExited));
}

TEST_F(PassiveLink, EndsWhenEveryFunctionIsDone) {
  const std::string path = dir_.path() + "/ipc";
  std::atomic<int> calls = 0;
  const CommFunc done = [&](const std::shared_ptr<Conn>&, const std::shared_ptr<Signal>&) {
    ++calls;
    return CommFuncExitcode::CommDone;
  };
  const LinkExit exits = start(path, {done, done});
  Client client(path);
  ASSERT_TRUE(client.conn);
  EXPECT_TRUE(exits.done->WaitFor(kEnd));
  EXPECT_EQ(calls.load(), 2);
  Result<std::shared_ptr<Conn>> late = Dial(path);  // the listener is closed
  EXPECT_FALSE(late.ok());
}

}  // namespace
}  // namespace qv::link
