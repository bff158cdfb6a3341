#include "tcp/dump_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "base/format.h"
#include "base/signal.h"
#include "base/task.h"
#include "capture/pcap.h"
#include "capture/tcp_packet.h"
#include "capture/tcp_packet_generator.h"
#include "log/log.h"
#include "tcp/capture_devices.h"
#include "tcp/capture_filter.h"
#include "tcp/companion_process.h"

namespace qv::tcp {

namespace {

using namespace std::chrono_literals;

constexpr int kMiB = 1 << 20;
// The header that starts a capture stream.
constexpr int kStreamHeaderSize = 24;
// While a stream header is only partly written, how long to wait before looking again.
constexpr auto kPartialHeaderPause = 10ms;
// Time a stopped companion has to end on its own before it is killed.
constexpr auto kStopGrace = 2s;
// A companion line longer than this is logged in pieces.
constexpr std::size_t kMaxLogLine = 4096;

// One end of a pipe, closed when it goes out of scope unless released.
class Fd {
 public:
  Fd() = default;
  ~Fd() { Close(); }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Error makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Errorf("error creating pipe: %s", std::strerror(errno));
  readEnd.Reset(fds[0]);
  writeEnd.Reset(fds[1]);
  return {};
}

// Copies the companion's standard error into the log, a line at a time, until it ends.
void relayLines(int fd) {
  std::string pending;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      log::WriteBody(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    if (pending.size() >= kMaxLogLine) {
      log::WriteBody(pending);
      pending.clear();
    }
  }
  if (!pending.empty()) log::WriteBody(pending);
  ::close(fd);
}

// Waits until the stream's whole header can be read, or the stream has ended, at most `limit`; whether
// it came to that. Reading the header may then not block: a companion that never writes would hold the
// agent's start for ever.
bool awaitStream(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return true;  // the open reports what is wrong with the descriptor
    if (rc == 0) return false;
    int ready = 0;
    if ((p.revents & (POLLHUP | POLLERR)) != 0 || ::ioctl(fd, FIONREAD, &ready) != 0 ||
        ready >= kStreamHeaderSize) {
      return true;
    }
    // Part of the header: the rest follows at once from any companion that writes a stream at all.
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(kPartialHeaderPause, left));
  }
}

using Started = Result<std::shared_ptr<CompanionProcess>>;

}  // namespace

std::vector<std::string> TcpDumpHelperArgs(int bufferSize, int snaplen, const std::string& filter) {
  // clang-format off
  return {"-i", kHelperCaptureDevice,
          "-B", std::to_string(bufferSize / kMiB),
          "-s", std::to_string(snaplen),
          "-q", "-p", "-n",
          "-w", "-",
          "-f", filter};
  // clang-format on
}

void InterruptProcess() { ::kill(::getpid(), SIGINT); }

Result<std::shared_ptr<TcpConnectionSniffer>> NewTcpDumpHelper(const std::string& helper,
                                                               std::string_view bindings, int bufferSize,
                                                               int snaplen, const SnifferSettings& settings,
                                                               std::function<void()> interruptAgent,
                                                               std::chrono::milliseconds startLimit) {
  const Netdevice device = DenormalizeBindings(bindings, settings.supportIPv6, false, kHelperCaptureDevice);
  auto composed = composeBPF(settings.vlanLevels, settings.vlanId, settings.subsamplingBits, device,
                             capture::kLinkTypeLinuxSll);
  if (composed.err) return {nullptr, composed.err};

  Fd streamRead, streamWrite, errRead, errWrite;
  if (Error err = makePipe(streamRead, streamWrite)) return {nullptr, err};
  if (Error err = makePipe(errRead, errWrite)) return {nullptr, err};

  const std::vector<std::string> args = TcpDumpHelperArgs(bufferSize, snaplen, composed.value.text);
  log::Debugf("starting pcap helper %s %v", helper, args);

  // The waiter starts the companion itself: the companion's parent is then a thread that lives exactly
  // as long as the companion does.
  auto started = std::make_shared<std::promise<Started>>();
  std::future<Started> startedResult = started->get_future();
  const std::shared_ptr<Signal> ended = MakeSignal();
  Go("qv-dump.wait", [started, ended, helper, args, out = streamWrite.get(), errOut = errWrite.get(),
                      interrupt = std::move(interruptAgent)] {
    Started proc = CompanionProcess::Start(helper, args, out, errOut);
    started->set_value(proc);
    if (!proc.ok()) return;
    const Error exit = proc.value->Wait();
    log::Printf("qv-dump finished with exit code: %v", exit);
    ended->Close();
    if (interrupt) interrupt();
  });
  Started proc = startedResult.get();
  // Only the companion writes now, so the stream and its error output end when it does.
  streamWrite.Close();
  errWrite.Close();
  if (!proc.ok()) return {nullptr, Errorf("Pcap Helper exec %q failed: %s", helper, proc.err)};
  std::shared_ptr<CompanionProcess> companion = proc.value;

  Go("qv-dump.stderr", [fd = errRead.Release()] { relayLines(fd); });

  const std::shared_ptr<Signal> exited = MakeSignal();
  Go("qv-dump.watch", [exited, ended, companion] {
    exited->Wait();
    log::Print("sniffer exited, killing helper");
    companion->Kill(SIGTERM);
    if (!ended->WaitFor(kStopGrace)) companion->Kill(SIGKILL);
  });

  if (!awaitStream(streamRead.get(), startLimit)) {
    exited->CloseOnce();  // the watcher stops the companion
    return {nullptr, Errorf("OpenOffline<%q> failed: no capture stream within %v", helper, startLimit)};
  }
  auto opened = capture::Pcap::OpenOffline("", streamRead.get());
  streamRead.Close();  // the handle reads its own duplicate
  if (opened.err) {
    exited->CloseOnce();
    return {nullptr, Errorf("OpenOffline<%q> failed: %s", helper, opened.err)};
  }

  auto sniffer = TcpConnectionSniffer::New(
      kHelperDevice, std::make_unique<capture::LibpcapTcpPacketGenerator>(std::move(opened.value)),
      device.Binds, settings.handlerFactory, settings.supportIPv6);
  sniffer->SetNetNamespace(settings.enterNamespace);
  sniffer->SetExitedCh(exited);
  return {std::move(sniffer), {}};
}

}  // namespace qv::tcp
