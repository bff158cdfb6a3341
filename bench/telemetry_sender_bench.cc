// One 500-point telemetry sample encoded and sent to a loopback peer by each sender: the binary
// packet sender over UDP (508-byte datagrams), the binary stream sender over a unix socket (7735-byte
// packets) and the plain text sender over UDP, plus the encoding alone. Reported per sample: time per
// point, allocations, and datagrams or packets written. The senders reuse one buffer and one set of
// observations, so a steady stream of samples allocates nothing.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "alloc_counter.h"
#include "base/format.h"
#include "telemetry/binary_protocol.h"
#include "telemetry/binary_sender.h"
#include "telemetry/client.h"
#include "telemetry/plain_sender.h"
#include "telemetry/sample.h"
#include "telemetry/sender.h"

namespace {

using namespace qv::telemetry;

constexpr int kPoints = 500;

// Names as the per-digest metrics make them, about 40 bytes.
Sample fiveHundredPoints() {
  Sample s{4242, qv::host::Ts(1609459200), {}};
  const char types[] = {kTypeCount, kTypeTotal, kTypeGauge, kTypeDuration};
  for (int i = 0; i < kPoints; ++i) {
    s.Set(qv::Sprintf("host.queries.%016x.tput", 0x9E3779B97F4A7C15ULL * (i + 1)), i * 1.25, types[i % 4]);
  }
  return s;
}

// A UDP socket on loopback that nobody reads: datagrams beyond its buffer are dropped by the kernel,
// the sender's cost stays the same.
class UdpSink {
 public:
  UdpSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  ~UdpSink() { ::close(fd_); }
  const std::string& Address() const { return address_; }

 private:
  int fd_;
  std::string address_;
};

// A unix stream listener whose one connection a thread reads and discards.
class UnixSink {
 public:
  UnixSink() {
    path_ = (std::filesystem::temp_directory_path() / ("qv-bench-" + std::to_string(::getpid()) + ".sock"))
                .string();
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_, 1);
    reader_ = std::thread([this] {
      int conn = ::accept(listener_, nullptr, nullptr);
      std::array<char, 65536> buf;
      while (::read(conn, buf.data(), buf.size()) > 0) {
      }
      ::close(conn);
    });
  }
  ~UnixSink() {
    reader_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int listener_;
  std::thread reader_;
};

std::unique_ptr<Client> client(const std::string& address) {
  auto made = NewClient("auto", address);
  if (!made.ok()) std::abort();
  return std::move(made.value);
}

void report(benchmark::State& state, std::uint64_t allocsBefore, const SenderStats& stats) {
  const auto samples = static_cast<double>(state.iterations());
  state.counters["ns/point"] = benchmark::Counter(
      kPoints, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["allocs/sample"] = static_cast<double>(qv::bench::Allocations() - allocsBefore) / samples;
  state.counters["writes/sample"] = static_cast<double>(stats.writes) / samples;
  if (stats.writeErrors != 0) state.SkipWithError("write errors");
}

// Flattening and encoding only, into 508-byte packets.
void BM_EncodeSample(benchmark::State& state) {
  const Sample s = fiveHundredPoints();
  const AgentPoint agent("qv-es-query");
  SenderStats stats;
  ObservationBuffer obs;
  std::array<std::uint8_t, kPacketBufferSize> buf;
  obs.Fill(s, agent, stats, kMaxBinNameLength);  // warm: the buffer's names take their sizes
  const std::uint64_t before = qv::bench::Allocations();
  for (auto _ : state) {
    obs.Fill(s, agent, stats, kMaxBinNameLength);
    for (auto rest = obs.View(); !rest.empty();) {
      BinPacket p = encodeObservationsBinbuf(rest, buf);
      benchmark::DoNotOptimize(p.bytes.data());
      rest = rest.subspan(p.count);
      ++stats.writes;
    }
  }
  report(state, before, stats);
}
BENCHMARK(BM_EncodeSample);

void BM_SendPacketUdp(benchmark::State& state) {
  UdpSink sink;
  auto c = client(sink.Address());
  const Sample s = fiveHundredPoints();
  const AgentPoint agent("qv-es-query");
  SenderStats stats;
  BinarySender sender(*c, kPacketBufferSize, agent, stats);
  sender.Send(s);
  stats = SenderStats{};
  const std::uint64_t before = qv::bench::Allocations();
  for (auto _ : state) sender.Send(s);
  report(state, before, stats);
}
BENCHMARK(BM_SendPacketUdp);

void BM_SendStreamUnix(benchmark::State& state) {
  auto sink = std::make_unique<UnixSink>();
  auto c = client(sink->Path());
  const Sample s = fiveHundredPoints();
  const AgentPoint agent("qv-es-query");
  SenderStats stats;
  BinarySender sender(*c, kStreamBufferSize, agent, stats);
  sender.Send(s);
  stats = SenderStats{};
  const std::uint64_t before = qv::bench::Allocations();
  for (auto _ : state) sender.Send(s);
  report(state, before, stats);
  c->Close();  // the reader sees the end of the stream
  sink.reset();
}
BENCHMARK(BM_SendStreamUnix);

void BM_SendPlainUdp(benchmark::State& state) {
  UdpSink sink;
  auto c = client(sink.Address());
  const Sample s = fiveHundredPoints();
  const AgentPoint agent("qv-es-query");
  SenderStats stats;
  PlainSender sender(*c, agent, stats);
  sender.Send(s);
  stats = SenderStats{};
  const std::uint64_t before = qv::bench::Allocations();
  for (auto _ : state) sender.Send(s);
  report(state, before, stats);
}
BENCHMARK(BM_SendPlainUdp);

}  // namespace
