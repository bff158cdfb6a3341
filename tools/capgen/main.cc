// capgen: writes a synthetic, deterministic capture of Elasticsearch traffic for benchmarks.
//
//   capgen -o OUT.pcap [--mix search|cluster] [--frames N] [--connections N] [--concurrency N]
//          [--exchanges-per-conn N] [--retrans R] [--reorder R] [--rst R] [--unrelated R]
//          [--req-mix MIX] [--rsp-mix MIX] [--server A.B.C.D:PORT] [--mss N] [--seed N]
//          [--shapes N] [--max-answer BYTES] [--truth PATH]
//
// --mix search (the default) is the reference capture: one query family (`POST /logs-N/_search` with a
// `match` body, a 200 answer of filler), payload sizes from MIX ("PCT:MIN-MAX,...", uniform within a
// class); it stops after --frames frames, cutting the exchanges under way.
// --mix cluster is the traffic of a busy cluster (cluster_traffic.h): --shapes search shapes (10,000)
// with Zipf popularity, every endpoint family, errors, gzip and chunked answers up to --max-answer (5 MB),
// pipelining and client resets, 20,000 connections open at once by default. At --frames it finishes
// the exchanges under way, so every exchange is in the file whole, and writes what it wrote to
// --truth (OUT.truth.json) as JSON: exchanges per verb with errors, statuses and bytes, errors overall.
// The connections, segments and faults are the same in both mixes (conversation_writer.h).
// The same arguments give the same file, byte for byte.

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cluster_traffic.h"
#include "conversation_writer.h"
#include "rng.h"

namespace {

using capgen::Rng;

struct SizeClass {
  double pct;
  std::uint64_t min;
  std::uint64_t max;
};

std::optional<std::vector<SizeClass>> ParseMix(const std::string& text) {
  std::vector<SizeClass> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    SizeClass c{};
    char colon = 0, dash = 0;
    std::stringstream one(item);
    if (!(one >> c.pct >> colon >> c.min >> dash >> c.max) || colon != ':' || dash != '-' || c.min > c.max ||
        c.pct <= 0) {
      return std::nullopt;
    }
    out.push_back(c);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::uint64_t PickSize(Rng& rng, const std::vector<SizeClass>& mix) {
  double total = 0;
  for (const auto& c : mix) total += c.pct;
  double x = static_cast<double>(rng.Next() >> 11) * 0x1.0p-53 * total;
  for (const auto& c : mix) {
    if (x < c.pct) return rng.Range(c.min, c.max);
    x -= c.pct;
  }
  return rng.Range(mix.back().min, mix.back().max);
}

struct Options {
  capgen::WriterOptions w;
  bool cluster = false;
  bool exchangesGiven = false;
  std::string reqMix = "85:120-900,15:900-16000";
  std::string rspMix = "55:200-4000,33:4000-65536,12:65536-1048576";
  std::uint64_t seed = 1;
  std::size_t shapes = 10000;
  std::size_t maxAnswer = 5 * 1048576;
  std::string truth;
};

// The one query family of the reference capture: `POST /logs-N/_search` with a `match` body, and a 200
// answer of filler after `{"took":N,"hits":{"hits":[`, sized by the mixes. It draws from the schedule's
// Rng, request before answer, as the reference capture always did.
class SearchOnlyTraffic : public capgen::Traffic {
 public:
  SearchOnlyTraffic(const Options& o, std::vector<SizeClass> req, std::vector<SizeClass> rsp, Rng& rng)
      : o_(o), req_(std::move(req)), rsp_(std::move(rsp)), rng_(rng) {}

  void Next(std::uint64_t, std::vector<capgen::Exchange>& out) override {
    capgen::Exchange e;
    e.request = request();
    e.response = response();
    out.push_back(std::move(e));
  }

 private:
  std::string request() {
    const std::uint64_t size = PickSize(rng_, req_);
    const std::uint64_t index = rng_.Range(1, 40);
    std::string head = "POST /logs-" + std::to_string(index) + "/_search HTTP/1.1\r\nHost: " + o_.w.server +
                       ":" + std::to_string(o_.w.port) +
                       "\r\nContent-Type: application/json\r\nContent-Length: ";
    std::string body = "{\"query\":{\"match\":{\"message\":\"";
    const std::size_t fixed = head.size() + 8 + body.size() + 7;
    while (fixed + body.size() < size) body += static_cast<char>('a' + rng_.Next() % 26);
    body += "\"}}}";
    return head + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  std::string response() {
    const std::uint64_t size = PickSize(rng_, rsp_);
    std::string body = "{\"took\":" + std::to_string(rng_.Range(1, 900)) + ",\"hits\":{\"hits\":[";
    if (body.size() + 3 < size) body.append(size - body.size() - 3, 'x');
    body += "]}}";
    return "HTTP/1.1 200 OK\r\ncontent-type: application/json; charset=UTF-8\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  const Options& o_;
  const std::vector<SizeClass> req_;
  const std::vector<SizeClass> rsp_;
  Rng& rng_;
};

int usage() {
  std::cerr << "usage: capgen -o OUT.pcap [--mix search|cluster] [--frames N] [--connections N]\n"
               "       [--concurrency N] [--exchanges-per-conn N] [--retrans R] [--reorder R] [--rst R]\n"
               "       [--unrelated R] [--req-mix PCT:MIN-MAX,...] [--rsp-mix PCT:MIN-MAX,...]\n"
               "       [--server A.B.C.D:PORT] [--mss N] [--seed N] [--shapes N] [--max-answer BYTES]\n"
               "       [--truth PATH]\n";
  return 2;
}

void printStats(const capgen::WriterStats& s) {
  std::fprintf(stderr,
               "capgen: %" PRIu64 " frames, %" PRIu64 " bytes, %" PRIu64 " connections, %" PRIu64
               " exchanges, %" PRIu64 " retransmissions, %" PRIu64 " reordered, %" PRIu64 " resets, %" PRIu64
               " unrelated\n",
               s.frames, s.fileBytes, s.connections, s.exchanges, s.retransmitted, s.reordered, s.resets,
               s.unrelated);
}

int runCluster(Options& o) {
  capgen::WriterOptions& w = o.w;
  // Keep-alive connections of a busy cluster: about 40 frames of traffic per connection within
  // --frames, up to 20,000 of them open at once, each good for many exchanges.
  if (w.connections == 0) w.connections = std::max<std::uint64_t>(1, w.frames / 40);
  if (w.concurrency == 0)
    w.concurrency = std::max<std::uint64_t>(1, std::min<std::uint64_t>(20000, w.connections * 4 / 5));
  if (!o.exchangesGiven) w.exchangesPerConn = 20;
  if (o.truth.empty()) o.truth = w.out + ".truth.json";
  w.drain = true;
  Rng rng(o.seed);
  capgen::ClusterTraffic traffic(o.seed, std::max<std::size_t>(1, o.shapes),
                                 w.server + ":" + std::to_string(w.port),
                                 std::max<std::size_t>(256, o.maxAnswer));
  capgen::WriterStats stats;
  if (int rc = capgen::WriteConversations(w, rng, traffic, stats)) return rc;
  printStats(stats);
  if (!traffic.truth().Write(o.truth, o.seed, stats)) {
    std::cerr << "capgen: cannot write " << o.truth << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  capgen::WriterOptions& w = o.w;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      std::string v;
      if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
        v = arg.substr(eq + 1);
        arg.resize(eq);
      } else {
        if (i + 1 >= argc) return usage();
        v = argv[++i];
      }
      if (arg == "-o")
        w.out = v;
      else if (arg == "--mix" && (v == "search" || v == "cluster"))
        o.cluster = v == "cluster";
      else if (arg == "--frames")
        w.frames = std::stoull(v);
      else if (arg == "--connections")
        w.connections = std::stoull(v);
      else if (arg == "--concurrency")
        w.concurrency = std::stoull(v);
      else if (arg == "--exchanges-per-conn") {
        w.exchangesPerConn = std::max<std::uint64_t>(1, std::stoull(v));
        o.exchangesGiven = true;
      } else if (arg == "--retrans")
        w.retrans = std::stod(v);
      else if (arg == "--reorder")
        w.reorder = std::stod(v);
      else if (arg == "--rst")
        w.rst = std::stod(v);
      else if (arg == "--unrelated")
        w.unrelated = std::stod(v);
      else if (arg == "--req-mix")
        o.reqMix = v;
      else if (arg == "--rsp-mix")
        o.rspMix = v;
      else if (arg == "--mss")
        w.mss = static_cast<std::uint32_t>(std::max(1ULL, std::stoull(v)));
      else if (arg == "--seed")
        o.seed = std::stoull(v);
      else if (arg == "--shapes")
        o.shapes = std::stoull(v);
      else if (arg == "--max-answer")
        o.maxAnswer = std::stoull(v);
      else if (arg == "--truth")
        o.truth = v;
      else if (arg == "--server") {
        const auto colon = v.rfind(':');
        if (colon == std::string::npos) return usage();
        w.server = v.substr(0, colon);
        w.port = static_cast<std::uint16_t>(std::stoul(v.substr(colon + 1)));
      } else {
        return usage();
      }
    }
  } catch (const std::exception&) {
    return usage();
  }
  if (w.out.empty()) return usage();
  if (o.cluster) return runCluster(o);
  // The reference capture: 3.0 M frames over 14,327 connections, 5,000 of them open at once.
  if (w.connections == 0) w.connections = std::max<std::uint64_t>(1, w.frames * 14327 / 3'000'000);
  if (w.concurrency == 0) {
    w.concurrency = std::max<std::uint64_t>(1, std::min<std::uint64_t>(5000, w.connections * 5000 / 14327));
  }
  auto req = ParseMix(o.reqMix);
  auto rsp = ParseMix(o.rspMix);
  if (!req || !rsp) return usage();
  Rng rng(o.seed);
  SearchOnlyTraffic traffic(o, std::move(*req), std::move(*rsp), rng);
  capgen::WriterStats stats;
  if (int rc = capgen::WriteConversations(w, rng, traffic, stats)) return rc;
  printStats(stats);
  return 0;
}
