#pragma once
// Test support for TLS reading: the captures of testdata/make-tls-captures run through a sniffer whose
// handlers are TLS handlers in front of the HTTP decoder, and the events they made, as comparable lines.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "es/es_decoder.h"
#include "tcp/tcp_test_support.h"
#include "tls/tls_handler.h"

namespace qv::tls::testing {

inline std::string SourcePath(const std::string& rel) {
  const char* src = std::getenv("QV_SOURCE_DIR");
  return std::string(src ? src : ".") + "/" + rel;
}

// The server of a capture: the destination of its first segment (a client's SYN).
inline tcp::TcpAddr ServerOf(const std::string& capture) {
  auto source = tcp::testing::OpenCapture(capture);
  auto first = source->GetPacket();
  EXPECT_TRUE(first.err.IsNil()) << first.err.Message();
  const std::string dst = first.value.GetDst();
  const std::size_t colon = dst.rfind(':');
  return *tcp::TcpAddr::FromText(dst.substr(0, colon),
                                 static_cast<std::uint16_t>(std::stoi(dst.substr(colon + 1))));
}

struct Decoded {
  std::vector<std::string> events;  // EventLine of each event, sorted
  es::DecodeCountsSnapshot decode;
  TlsCountsSnapshot tls;
};

// What two decodings of the same exchanges must agree on (not the client's port).
inline std::string EventLine(const query::QueryEvent& e) {
  return std::string(e.Verb()) + " | " + std::string(e.Digest()) + " | " + std::string(e.Error()) + " | " +
         std::string(e.User()) + " | rows " + std::to_string(e.SentRows()) + " | " + std::string(e.Text());
}

// Runs `capture` through TLS handlers (with fresh counters) in front of the decoder; `withTls` false runs
// the decoder alone. With `beforePacket`, the packets go one at a time through a source the test feeds,
// and beforePacket(i) runs once packet i - 1 has been handled, before packet i goes in.
inline Decoded DecodeCapture(const std::string& capture, TlsSettings settings = {}, bool withTls = true,
                             tcp::CapSyncMode mode = tcp::CapSyncMode::Sync,
                             const std::function<void(int)>& beforePacket = nullptr) {
  static FakeClock clock;
  // A pool of its own, ended before the process ends: OpenSSL frees its threads' state as they end, which
  // it can no longer do once its exit handler has run.
  auto pool = std::make_shared<tcp::WorkerPool>(2, "tls-tasks");
  static int n = 0;
  settings.counters = std::make_shared<TlsCounters>();
  auto counters = settings.counters;
  auto events = MakeChan<std::shared_ptr<query::QueryEvent>>(1000);
  auto decodeCounters = std::make_shared<es::DecodeCounters>();
  tcp::TcpConnectionHandlerFactory factory =
      es::NewEsDecodingHandlerFactory({.events = events, .counters = decodeCounters, .eventWindow = {}});
  if (withTls)
    factory = NewTlsHandlerFactory(std::move(factory), std::make_shared<const TlsSettings>(settings));
  std::vector<capture::TcpPacket> packets;
  std::unique_ptr<capture::TcpPacketGenerator> source = tcp::testing::OpenCapture(capture);
  std::shared_ptr<Chan<capture::TcpPacket>> feed;
  std::shared_ptr<tcp::testing::ChanSource::Progress> processed;
  if (beforePacket) {
    for (auto p = source->GetPacket(); p.err.IsNil(); p = source->GetPacket()) {
      p.value.Save();
      packets.push_back(p.value);
    }
    auto chan = std::make_unique<tcp::testing::ChanSource>();
    feed = chan->Packets();
    processed = chan->Processed();
    source = std::move(chan);
  }
  auto sniffer = tcp::TcpConnectionSniffer::New("tls-" + std::to_string(n++), std::move(source),
                                                {ServerOf(capture)}, std::move(factory), true);
  sniffer->SetSyncMode(mode);
  sniffer->SetTaskRuntime(pool, clock);
  if (beforePacket) {
    std::thread run([&] { sniffer->Run(100); });
    for (std::size_t i = 0; i < packets.size(); ++i) {
      processed->WaitFor(static_cast<int>(i));
      beforePacket(static_cast<int>(i));
      feed->Send(packets[i]);
    }
    feed->Close();
    run.join();
  } else {
    sniffer->Run(100);
  }
  Decoded r;
  while (auto e = events->TryRecv()) r.events.push_back(EventLine(**e));
  std::sort(r.events.begin(), r.events.end());
  r.decode = decodeCounters->Snapshot();
  r.tls = counters->Snapshot();
  return r;
}

// A private copy of a key log of testdata (mode 0600, as the agent wants it), each line passed through
// `edit` (which may drop it by returning an empty string).
inline std::string PrivateKeyLog(const std::string& rel,
                                 const std::function<std::string(const std::string&)>& edit = nullptr) {
  std::ifstream in(SourcePath(rel));
  EXPECT_TRUE(in.good()) << rel;
  const std::string path = tcp::testing::TempPath("keylog");
  std::ofstream out(path);
  for (std::string line; std::getline(in, line);) {
    const std::string edited = edit ? edit(line) : line;
    if (!edited.empty()) out << edited << "\n";
  }
  out.close();
  ::chmod(path.c_str(), 0600);
  return path;
}

inline std::shared_ptr<KeyLog> OpenKeyLog(const std::string& path,
                                          std::shared_ptr<TlsCounters> counters = nullptr) {
  auto k = KeyLog::Open(path, counters ? counters : std::make_shared<TlsCounters>());
  EXPECT_TRUE(k.err.IsNil()) << k.err.Message();
  return k.value;
}

inline std::uint64_t LabelValue(const std::vector<LabelCount>& counts, const std::string& label) {
  for (const LabelCount& c : counts) {
    if (c.first == label) return c.second;
  }
  return 0;
}

}  // namespace qv::tls::testing
