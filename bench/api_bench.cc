// Cost of one API request end to end on loopback (JSON encoding, gzip, libcurl, a kept connection),
// for a small event and for a batch of 100 query digests.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/net_setup.h"

namespace qv::api {
namespace {

// A keep-alive HTTP server answering every request with an empty 200, on its own threads.
class EmptyAnswers {
 public:
  // sin_port stays zero, so bind lets the kernel choose a free loopback port, and getsockname
  // reads that port back into a so that url() can name it.
  EmptyAnswers() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Accepts until accept fails, which the destructor's shutdown causes; each connection gets its
    // own detached thread running serve, so several clients can be served at once.
    thread_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        ++accepted_;
        std::thread([c] { serve(c); }).detach();
      }
    });
  }
  // shutdown must come before join: it wakes the accept blocked on fd_, ending the loop so the
  // thread can finish.
  ~EmptyAnswers() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections opened so far: 1 while the client reuses its connection.
  int accepted() const { return accepted_.load(); }

 private:
  // Answers each complete request on c and keeps the connection open until the peer closes it. A
  // request is complete once its headers and Content-Length body bytes are buffered; for example,
  // headers ending at offset 100 with a body of 50 bytes need 154 bytes. Any bytes after that stay
  // in `in` for the next request.
  static void serve(int c) {
    std::string in;
    char buf[65536];
    for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
      in.append(buf, static_cast<std::size_t>(n));
      for (;;) {
        const std::size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) break;
        const std::size_t cl = in.find("Content-Length: ");
        // Only a Content-Length inside the headers counts; 16 is the length of "Content-Length: ".
        // With no such header, the body is taken as empty.
        const std::size_t body = cl < end ? std::stoul(in.substr(cl + 16)) : 0;
        if (in.size() < end + 4 + body) break;
        in.erase(0, end + 4 + body);
        static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        ::send(c, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
      }
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  // Atomic because the accept thread writes it while the benchmark thread reads it.
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

void BM_EventCreate(benchmark::State& state) {
  EmptyAnswers server;
  NetSetup("", false, false);
  auto client = NewClient(server.url(), "bench-token");
  Event event;
  event.Type = "agent.start";
  event.Message = "qv-es-query started";
  for (auto _ : state) {
    if (!client->Events.Create(event).ok()) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
  // A value of 1 shows that every iteration went over one kept connection.
  state.counters["connections"] = server.accepted();
}
BENCHMARK(BM_EventCreate)->UseRealTime();

// The 100 queries are built once, before timing, so only encoding and sending are measured; each
// has a distinct number (i * 7919) and its own index name.
void BM_BulkCreate100(benchmark::State& state) {
  EmptyAnswers server;
  NetSetup("", false, false);
  auto client = NewClient(server.url(), "bench-token");
  std::vector<Query> queries;
  for (std::uint64_t i = 0; i < 100; ++i) {
    queries.push_back(
        {i * 7919,
         1600000000,
         "es",
         "GET /index-" + std::to_string(i) + "/_search {\"query\":{\"match\":{\"field\":\"?\"}}}",
         {{"db", {"index-" + std::to_string(i)}}}});
  }
  for (auto _ : state) {
    if (!client->Queries.BulkCreate(queries).ok()) state.SkipWithError("request failed");
  }
  // One iteration sends 100 queries, so items per second counts queries, not requests.
  state.SetItemsProcessed(state.iterations() * 100);
  state.counters["connections"] = server.accepted();
}
BENCHMARK(BM_BulkCreate100)->UseRealTime();

}  // namespace
}  // namespace qv::api
