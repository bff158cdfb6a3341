// Captures taken by a real tcpdump while the test makes loopback traffic, read with our handle and
// decoder: Ethernet frames from "lo" and Linux cooked frames from "any". tcpdump writes its capture
// stream to a pipe that our handle reads as it comes, so the test knows when every frame it waits for
// has been written before it stops tcpdump. Needs root.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/loopback_traffic.h"
#include "capture/pcap.h"
#include "capture/tcp_packet_generator.h"

extern char** environ;

namespace qv::capture {
namespace {

using testing::BoundSocket;
using testing::Converse;

// tcpdump writing its capture stream to a pipe (`Stream()`), started and ready ("listening on" seen on
// its error output) or failed.
class Tcpdump {
 public:
  explicit Tcpdump(const std::vector<std::string>& args) {
    int fds[2];
    int out[2];
    if (pipe(fds) != 0) return;
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // A small snapshot length keeps many frames in the kernel ring: on "any" each ring slot is as large
    // as the snapshot length, and a burst of loopback frames would overrun a ring of 256 KiB slots.
    std::vector<std::string> argv = {"tcpdump", "-nn", "--immediate-mode", "-U", "-s", "2048", "-w", "-"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    if (posix_spawnp(&pid_, "tcpdump", &actions, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    close(out[1]);
    err_ = fds[0];
    stream_ = out[0];
    // Traffic before this line would not be captured. Bounded wait on the pipe, no sleeping.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && output_.find("listening on") == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) break;
    }
  }
  ~Tcpdump() {
    Stop();
    if (stream_ >= 0) close(stream_);
  }

  int Stream() const { return stream_; }
  bool Ready() const { return output_.find("listening on") != std::string::npos; }
  const std::string& Output() const { return output_; }

  // SIGINT, then reads its output to the end and waits for it; returns its exit status.
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGINT);
    while (readSome(20000)) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    close(err_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  bool readSome(int timeoutMs) {
    pollfd p{err_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[512];
    const ssize_t n = read(err_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  int stream_ = -1;
  std::string output_;
};

std::string text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

class TcpdumpCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "tcpdump capture needs root";
  }

  // Captures one conversation and reads tcpdump's stream with our handle while it is written.
  void captureAndDecode(const std::vector<std::string>& linkArgs, int wantLinkType) {
    BoundSocket listener(SOCK_STREAM, "127.0.0.1");
    ASSERT_TRUE(listener.ok());
    ASSERT_EQ(listen(listener.fd(), 4), 0);
    std::vector<std::string> args = linkArgs;
    args.insert(args.end(), {"tcp port " + std::to_string(listener.port())});
    Tcpdump tcpdump(args);
    ASSERT_TRUE(tcpdump.Ready()) << tcpdump.Output();

    std::mutex mu;
    std::condition_variable cv;
    std::vector<TcpPacket> got;
    int undecodable = 0;
    int fins = 0;
    int linkType = -1;
    std::thread reader([&] {
      // libpcap reads the stream header only once tcpdump flushes it with the first frame.
      auto r = Pcap::OpenOffline("", tcpdump.Stream());
      if (r.err) {
        ADD_FAILURE() << r.err.Message();
        std::lock_guard lock(mu);
        fins = -1000;
        cv.notify_all();
        return;
      }
      linkType = r.value->Datalink();
      LibpcapTcpPacketGenerator gen(std::move(r.value));
      for (;;) {
        Pcap::Next next = gen.Handle().NextEx2();
        std::lock_guard lock(mu);
        if (next.result < 0) break;
        if (next.result == 0) {
          ++undecodable;
          continue;
        }
        if ((next.packet.Flags & kTcpFin) != 0) ++fins;
        got.push_back(std::move(next.packet));
        cv.notify_all();
      }
    });
    const std::uint16_t clientPort = Converse(listener, "POST /idx/_search", "{\"hits\":{}}");
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return fins >= 2 || fins < 0; }));
    }
    EXPECT_EQ(tcpdump.Stop(), 0) << tcpdump.Output();
    reader.join();  // the stream ends with tcpdump

    EXPECT_EQ(linkType, wantLinkType);
    EXPECT_EQ(undecodable, 0);
    const std::string client = "127.0.0.1:" + std::to_string(clientPort);
    const std::string server = "127.0.0.1:" + std::to_string(listener.port());
    bool syn = false, request = false, response = false, fin = false;
    for (const TcpPacket& p : got) {
      syn = syn || (p.GetSrc() == client && p.GetDst() == server && p.Flags == kTcpSyn);
      request = request || (p.GetSrc() == client && text(p.Payload) == "POST /idx/_search");
      response = response || (p.GetSrc() == server && text(p.Payload) == "{\"hits\":{}}");
      fin = fin || (p.GetSrc() == client && (p.Flags & kTcpFin) != 0);
    }
    EXPECT_TRUE(syn);
    EXPECT_TRUE(request);
    EXPECT_TRUE(response);
    EXPECT_TRUE(fin);
  }
};

TEST_F(TcpdumpCapture, LoopbackEthernetFrames) { captureAndDecode({"-i", "lo"}, kLinkTypeEthernet); }

TEST_F(TcpdumpCapture, AnyDeviceCookedFrames) {
  captureAndDecode({"-i", "any", "-y", "LINUX_SLL"}, kLinkTypeLinuxSll);
}

}  // namespace
}  // namespace qv::capture
