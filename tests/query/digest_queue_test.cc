#include "query/digest_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/net_setup.h"
#include "api/peers.h"
#include "api/transport.h"
#include "base/select.h"
#include "log/log.h"
#include "query/recording_state.h"
#include "query/sample_stats.h"
#include "stats/address_space_limit.h"

namespace qv::query {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using api::testing::ApiServer;
using api::testing::Certs;
using api::testing::LogCapture;
using api::testing::ScopedEnv;
using testing::RecordingState;

constexpr auto kWait = 30s;  // a bound for waits that must end, so a fault fails instead of hanging

const json kFailingQueries = {{"PUT /v2/queries", {{"status", 500}, {"body", {{"error", "busy"}}}}}};

// One HTTPS API server for the suite, trusted through the test CA; each test has its own client and
// reads only the requests made since it began.
class DigestQueueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new ScopedEnv();
    env_->NoProxies();
    api::testing::SetSystemRoots(Certs::Get().ca);
    server_ = new ApiServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    api::testing::SetSystemRoots("");
    api::SetDefaultTransport(nullptr);
    delete env_;
  }
  void SetUp() override {
    ASSERT_TRUE(api::NetSetup("", false, false).IsNil());
    server_->Routes(json::object());
    client_ = api::NewClient(server_->url(), "tok-digests");
    before_ = server_->Requests().size();
  }
  void TearDown() override {
    if (!dq_) return;
    if (!ticks_->Closed()) ticks_->Close();
    EXPECT_TRUE(dq_->Done()->WaitFor(kWait)) << "the sender task did not end";
  }

  void Start(int queueSize, std::int64_t setCapacity, int obfuscation = kObfuscateRaw) {
    auto r = NewDigestQueue(
        queueSize, setCapacity, obfuscation, QueriesBulkCreate(client_), ticks_, [this] { quit_->Close(); },
        [this](const std::string& name) {
          state_->Register(name);
          return state_;
        });
    ASSERT_TRUE(r.ok()) << r.err.Message();
    dq_ = r.value;
    ASSERT_TRUE(state_->WaitFor(1));
    stored_ = 1;
  }

  // Ends the queue of the previous case of a table and starts afresh.
  void NextCase() {
    TearDown();
    dq_.reset();
    ticks_ = MakeChan<Clock::WallTime>(1);
    quit_ = MakeSignal();
    state_ = std::make_shared<RecordingState>();
    SetUp();
  }

  // Offers IDs first..first+n-1 with the digest "q<id>"; every offer must be accepted.
  void OfferNew(std::uint64_t first, int n) {
    for (std::uint64_t id = first; id < first + static_cast<std::uint64_t>(n); ++id) {
      ASSERT_EQ(dq_->QueueQueryDigest(id, 0, "", "q" + std::to_string(id)), QueueStatus::kQueued) << id;
    }
  }

  // A tick whose pass makes one request: returns once the sender has reported its outcome.
  void SendingTick() {
    ticks_->Send(Clock::WallTime{});
    ASSERT_TRUE(state_->WaitFor(++stored_)) << "no send reported";
  }

  // The bodies of the query requests made since the test began.
  std::vector<json> Sent() const {
    std::vector<json> out;
    const std::vector<json> all = server_->Requests();
    for (std::size_t i = before_; i < all.size(); ++i) {
      EXPECT_EQ(all[i]["method"], "PUT");
      EXPECT_EQ(all[i]["path"], "/v2/queries");
      out.push_back(json::parse(all[i]["body"].get<std::string>()));
    }
    return out;
  }
  std::vector<std::size_t> BatchSizes() const {
    std::vector<std::size_t> sizes;
    for (const json& body : Sent()) sizes.push_back(body.size());
    return sizes;
  }

  static ScopedEnv* env_;
  static ApiServer* server_;
  std::shared_ptr<api::Client> client_;
  std::size_t before_ = 0;
  std::shared_ptr<DigestTickChan> ticks_ = MakeChan<Clock::WallTime>(1);
  std::shared_ptr<Signal> quit_ = MakeSignal();
  std::shared_ptr<RecordingState> state_ = std::make_shared<RecordingState>();
  std::size_t stored_ = 0;  // states reported so far
  std::shared_ptr<DigestQueue> dq_;
};
ScopedEnv* DigestQueueTest::env_ = nullptr;
ApiServer* DigestQueueTest::server_ = nullptr;

TEST_F(DigestQueueTest, AFamilyIsSentOnceWithItsRecord) {
  Start(10, 100);
  EXPECT_EQ(
      dq_->QueueQueryDigest(0xfedcba9876543210, 1700000000, "es", "GET /logs/_search", {{"index", {"logs"}}}),
      QueueStatus::kQueued);
  EXPECT_EQ(dq_->QueueQueryDigest(0xfedcba9876543210, 1700000001, "es", "GET /logs/_search"),
            QueueStatus::kSkipped);
  EXPECT_EQ(dq_->QueueQueryDigest(0, 1700000000, "es", "GET /"), QueueStatus::kSkipped) << "no ID";
  EXPECT_EQ(dq_->QueueQueryDigest(5, 1700000000, "es", ""), QueueStatus::kSkipped) << "no digest";
  SendingTick();
  EXPECT_EQ(dq_->QueueQueryDigest(0xfedcba9876543210, 0, "", "GET /logs/_search"), QueueStatus::kSkipped);
  OfferNew(7, 1);
  SendingTick();

  const std::vector<json> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], json::parse(R"([{"id":"18364758544493064720","created":1700000000,"type":"es",
                                      "digest":"GET /logs/_search","tags":{"index":["logs"]}}])"));
  EXPECT_EQ(sent[1], json::parse(R"([{"id":"7","created":0,"type":"","digest":"q7","tags":null}])"));
  EXPECT_EQ(state_->Name(), "SendDigestsToAPI");
  EXPECT_EQ(state_->States(), (std::vector<std::string>{"Started", "OK", "OK"}));
}

TEST_F(DigestQueueTest, AFullBufferDiscardsWithoutRemembering) {
  Start(2, 5);
  OfferNew(1, 2);
  EXPECT_EQ(dq_->QueueQueryDigest(3, 0, "", "q3"), QueueStatus::kFull);
  EXPECT_EQ(dq_->QueueQueryDigest(3, 0, "", "q3"), QueueStatus::kFull);
  EXPECT_EQ(dq_->String(), "queue[2]:2 lru[5]:{2 1}");
  SendingTick();
  EXPECT_EQ(dq_->String(), "queue[2]:0 lru[5]:{2 1}");
  EXPECT_EQ(dq_->QueueQueryDigest(3, 0, "", "q3"), QueueStatus::kQueued);
  EXPECT_EQ(dq_->String(), "queue[2]:1 lru[5]:{3 2 1}");
}

TEST_F(DigestQueueTest, TheSetForgetsTheLeastRecentlyUsedFamily) {
  Start(10, 2);
  // 3 evicts 1, so 1 is new again.
  for (std::uint64_t id : {1, 2, 3, 1}) {
    EXPECT_EQ(dq_->QueueQueryDigest(id, 0, "", "q"), QueueStatus::kQueued) << id;
  }
  EXPECT_EQ(dq_->String(), "queue[10]:4 lru[2]:{1 3}");
  // A known family offered again counts as recently used: 4 evicts 1, not 3.
  EXPECT_EQ(dq_->QueueQueryDigest(3, 0, "", "q"), QueueStatus::kSkipped);
  EXPECT_EQ(dq_->QueueQueryDigest(4, 0, "", "q"), QueueStatus::kQueued);
  EXPECT_EQ(dq_->QueueQueryDigest(3, 0, "", "q"), QueueStatus::kSkipped);
  EXPECT_EQ(dq_->String(), "queue[10]:5 lru[2]:{3 4}");
  SendingTick();
  EXPECT_EQ(BatchSizes(), std::vector<std::size_t>{5});
}

// Offers of new families and ticks, in order; the sizes of the requests that reach the API.
struct BatchCase {
  const char* name;
  struct Round {
    int offers;               // new families offered before the ticks
    std::vector<bool> ticks;  // one sending tick each: true answered OK, false failed
  };
  std::vector<Round> rounds;
  std::vector<std::size_t> sizes;
};

TEST_F(DigestQueueTest, TheBatchSizeAdapts) {
  const BatchCase cases[] = {
      {"doubles after three full batches with more pending",
       {{400, {true, true, true, true}}},
       {64, 64, 64, 128}},
      {"a short batch resets the count of full batches",
       {{138, {true, true, true}}, {300, {true, true, true, true}}},
       {64, 64, 10, 64, 64, 64, 108}},
      {"no doubling while too few remain; the count goes on",
       {{256, {true, true, true, true}}, {200, {true, true}}},
       {64, 64, 64, 64, 64, 128}},
      {"halves on each failure", {{200, {false, false, false, true}}}, {64, 32, 16, 8}},
      {"never below one",
       {{3, {false, false, false, false, false, false, false, false}}},
       {3, 3, 3, 3, 3, 2, 1, 1}},
  };
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    Start(500, 20000);
    std::uint64_t next = 1;
    for (const BatchCase::Round& round : c.rounds) {
      OfferNew(next, round.offers);
      next += static_cast<std::uint64_t>(round.offers);
      for (bool ok : round.ticks) {
        server_->Routes(ok ? json::object() : kFailingQueries);
        SendingTick();
        EXPECT_EQ(state_->States().back(), ok ? "OK" : "Error");
      }
    }
    EXPECT_EQ(BatchSizes(), c.sizes);
  }
}

TEST_F(DigestQueueTest, AFailedSendForgetsThePendingFamiliesOnlyWhenMoreThanHalfTheQueueWaits) {
  struct Case {
    int pending;
    bool forgotten;
  };
  for (const Case c : {Case{300, true}, Case{251, true}, Case{250, false}}) {
    SCOPED_TRACE(c.pending);
    NextCase();
    Start(500, 20000);
    OfferNew(1, c.pending);
    server_->Routes(kFailingQueries);
    SendingTick();
    EXPECT_EQ(state_->States().back(), "Error");
    EXPECT_NE(state_->Messages().back().find("HTTP Status Code: 500 Internal Server Error"),
              std::string::npos)
        << state_->Messages().back();
    int again = 0;
    for (std::uint64_t id = 1; id <= static_cast<std::uint64_t>(c.pending); ++id) {
      again += dq_->QueueQueryDigest(id, 0, "", "q" + std::to_string(id)) == QueueStatus::kQueued;
    }
    EXPECT_EQ(again, c.forgotten ? c.pending : 0);
    // Either way every family then reaches the API once: from the pending list or offered anew.
    server_->Routes(json::object());
    std::set<std::string> ids;
    for (int tick = 0; tick < 20 && ids.size() < static_cast<std::size_t>(c.pending); ++tick) {
      ASSERT_NO_FATAL_FAILURE(SendingTick());
      const std::vector<json> sent = Sent();
      for (const json& q : sent.back()) EXPECT_TRUE(ids.insert(q["id"].get<std::string>()).second) << q;
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(c.pending));
    EXPECT_EQ(Sent().front().size(), 64u) << "the failed request";
  }
}

TEST_F(DigestQueueTest, ChecksumModeSendsOnlyTheIds) {
  struct Case {
    int obfuscation;
    const char* digest;
  };
  for (const Case c :
       {Case{kObfuscateRaw, "q1"}, Case{kObfuscateDigest, "q1"}, Case{kObfuscateChecksum, ""}}) {
    SCOPED_TRACE(c.obfuscation);
    NextCase();
    Start(10, 10, c.obfuscation);
    OfferNew(1, 1);
    SendingTick();
    const std::vector<json> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0]["id"], "1");
    EXPECT_EQ(sent[0][0]["digest"], c.digest);
  }
}

TEST_F(DigestQueueTest, EachSendIsLogged) {
  LogCapture logs;
  Start(20, 20);
  OfferNew(0xdeadbeef, 8);
  SendingTick();
  OfferNew(1, 6);
  SendingTick();
  server_->Routes(kFailingQueries);
  OfferNew(100, 2);
  SendingTick();

  const std::string all = logs.All();
  EXPECT_NE(all.find("-> QueryAPI: [00000000deadbeef 00000000deadbef0 00000000deadbef1 00000000deadbef2 "
                     "00000000deadbef3 00000000deadbef4 ...(2 more)]"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("Sent 8 Digests to the API without error"), std::string::npos) << all;
  EXPECT_NE(all.find("-> QueryAPI: [0000000000000001 0000000000000002 0000000000000003 0000000000000004 "
                     "0000000000000005 0000000000000006]"),
            std::string::npos)
      << all;
  const std::vector<std::string> lines = logs.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("[WARN]") != std::string::npos &&
           line.find(
               "error sending 2 digests to the API: HTTP Status Code: 500 Internal Server Error [sending ") !=
               std::string::npos;
  })) << all;
  EXPECT_EQ(all.find("Sent 2 Digests"), std::string::npos) << all;
}

TEST_F(DigestQueueTest, CloseSendsEverythingInOneRequestAndEnds) {
  Start(500, 1000);
  OfferNew(1, 150);
  SendingTick();  // 64 sent, 86 pending
  OfferNew(151, 20);
  dq_->Close();
  dq_->Close();
  EXPECT_EQ(dq_->QueueQueryDigest(999, 0, "", "q999"), QueueStatus::kSkipped) << "offered after Close";
  SendingTick();
  ASSERT_TRUE(dq_->Done()->WaitFor(kWait));
  EXPECT_TRUE(quit_->Closed()) << "quitFunc runs as the task ends";
  EXPECT_EQ(BatchSizes(), (std::vector<std::size_t>{64, 106}));
  EXPECT_EQ(Sent()[1].back()["id"], "170");
  EXPECT_EQ(state_->States(), (std::vector<std::string>{"Started", "OK", "OK", "Exited"}));
}

TEST_F(DigestQueueTest, AClosedTickQueueEndsTheTaskWithoutSending) {
  Start(10, 10);
  OfferNew(1, 5);
  ticks_->Close();
  ASSERT_TRUE(dq_->Done()->WaitFor(kWait));
  EXPECT_TRUE(quit_->Closed());
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(state_->States(), (std::vector<std::string>{"Started", "Exited"}));
}

// ---- The property: no family is sent twice while it is remembered, and none is lost while the queue
// has room (a family whose record was dropped is forgotten, so it is accepted again when next offered).

struct PropertyCase {
  const char* name;
  int producers;       // threads offering at once while the test ticks (0: none)
  int offersEach;      // by each producer
  int rounds;          // then, from the test thread: a few offers and one tick, this many times
  std::uint64_t pool;  // family IDs 1..pool
  int queueSize;
  std::int64_t setCapacity;
  double failRate;  // share of sends that fail until the last phase
  unsigned seed;
};

// One call of the API: the records sent and whether the API accepted them.
struct Call {
  std::vector<QueryRecord> records;
  bool ok;
};

// Keeps the expected send failures of a run out of the test output.
class QuietLog {
 public:
  QuietLog() { log::SetLevel(log::LogLevel::kError); }
  ~QuietLog() { log::SetLevel(saved_); }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

 private:
  log::LogLevel saved_ = log::Level();
};

// Runs the case against `api` (`setFailing` arranges the outcome of its next call) and checks the
// property; returns the calls the sender made.
std::vector<Call> RunProperty(const PropertyCase& c, BulkCreateFunc api,
                              std::function<void(bool)> setFailing) {
  QuietLog quiet;
  std::mutex mu;
  std::map<std::uint32_t, std::uint64_t> accepted;  // serial (the created time) -> ID; guarded by mu
  std::vector<Call> calls;                          // written by the sender task only
  std::atomic<bool> failures{c.failRate > 0};
  std::mt19937 senderRng(c.seed);
  BulkCreateFunc flaky = [&](std::span<const QueryRecord> queries) {
    const bool fail = failures && std::uniform_real_distribution<>(0, 1)(senderRng) < c.failRate;
    setFailing(fail);
    const Error err = api(queries);
    EXPECT_EQ(err.IsNil(), !fail) << err.Message();
    calls.push_back({{queries.begin(), queries.end()}, err.IsNil()});
    return err;
  };
  auto ticks = MakeChan<Clock::WallTime>(1);
  auto r = NewDigestQueue(c.queueSize, c.setCapacity, kObfuscateRaw, flaky, ticks);
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return {};
  DigestQueue& dq = *r.value;

  std::atomic<std::uint32_t> serials{1};
  auto offer = [&](std::uint64_t id) {
    const std::uint32_t serial = serials++;
    const QueueStatus st = dq.QueueQueryDigest(id, serial, "es", "q" + std::to_string(id));
    if (st == QueueStatus::kQueued) {
      std::lock_guard lock(mu);
      accepted[serial] = id;
    }
    return st;
  };
  auto tick = [&] { ticks->Send(Clock::WallTime{}); };

  // 1. Producers race the sender; producer p offers only the IDs p+1, p+1+producers, ..., so that the
  // offers of one family come in serial order.
  std::atomic<int> running{c.producers};
  std::vector<std::thread> producers;
  for (int p = 0; p < c.producers; ++p) {
    producers.emplace_back([&, p] {
      std::mt19937 rng(c.seed + 1 + static_cast<unsigned>(p));
      const std::uint64_t slice = (c.pool - static_cast<std::uint64_t>(p) + c.producers - 1) / c.producers;
      for (int i = 0; i < c.offersEach; ++i)
        offer(static_cast<std::uint64_t>(p) + 1 + rng() % slice * c.producers);
      --running;
    });
  }
  while (running > 0) tick();
  for (std::thread& t : producers) t.join();

  // 2. Offers and ticks interleaved from here.
  std::mt19937 rng(c.seed);
  for (int round = 0; round < c.rounds; ++round) {
    for (unsigned n = rng() % 40; n > 0; --n) offer(1 + rng() % c.pool);
    tick();
  }

  // 3. With the API working: every family offered until it fits, then the queue closed and drained.
  failures = false;
  for (std::uint64_t id = 1; id <= c.pool; ++id) {
    int tries = 0;
    while (offer(id) == QueueStatus::kFull && ++tries < 1000) tick();
    EXPECT_LT(tries, 1000) << "the buffer never drained";
  }
  dq.Close();
  bool ended = false;
  while (!ended) {
    const int fired = Select()
                          .Send(ticks, Clock::WallTime{})
                          .OnSignal(dq.Done(), [&] { ended = true; })
                          .Timeout(kWait)
                          .Run();
    if (fired == 2) {
      ADD_FAILURE() << "the sender task did not end";
      ticks->Close();
      dq.Done()->Wait();
      return calls;
    }
  }

  // Every record delivered was accepted, carries its family's digest, and arrives once.
  std::set<std::uint32_t> delivered;
  std::map<std::uint64_t, int> deliveries;  // ID -> records delivered
  for (const Call& call : calls) {
    EXPECT_LE(call.records.size(), static_cast<std::size_t>(c.queueSize));
    if (!call.ok) continue;
    for (const QueryRecord& q : call.records) {
      EXPECT_TRUE(delivered.insert(q.Created).second) << "serial " << q.Created << " sent twice";
      EXPECT_EQ(accepted.count(q.Created) ? accepted[q.Created] : 0, q.Id) << "not an accepted offer";
      EXPECT_EQ(q.Digest, "q" + std::to_string(q.Id));
      ++deliveries[q.Id];
    }
  }
  // No family is lost: each reached the API at least once.
  for (std::uint64_t id = 1; id <= c.pool; ++id) EXPECT_GE(deliveries[id], 1) << "family " << id;
  // While remembered, a family is not accepted again: with a set that holds them all, each is sent once.
  if (c.setCapacity >= static_cast<std::int64_t>(c.pool)) {
    for (const auto& [id, n] : deliveries) EXPECT_EQ(n, 1) << "family " << id;
  }
  // An accepted record that never arrived was dropped, and its family forgotten: it was accepted again.
  std::map<std::uint64_t, std::uint32_t> lastAccepted;
  for (const auto& [serial, id] : accepted) lastAccepted[id] = serial;
  for (const auto& [serial, id] : accepted) {
    if (delivered.count(serial)) continue;
    EXPECT_GT(c.failRate, 0) << "serial " << serial << " lost while the API worked";
    EXPECT_GT(lastAccepted[id], serial) << "family " << id << " lost but still remembered";
  }
  return calls;
}

const PropertyCase kRacingCases[] = {
    {"set holds every family", 4, 3000, 200, 400, 64, 400, 0.3, 11},
    {"small set, small queue", 4, 3000, 200, 400, 16, 50, 0.3, 12},
    {"no failures", 4, 3000, 200, 400, 32, 1000, 0, 13},
};

TEST(DigestQueueProperty, HoldsWithRacingProducers) {
  for (const PropertyCase& c : kRacingCases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> failNext{false};
    const std::vector<Call> calls = RunProperty(
        c, [&](std::span<const QueryRecord>) { return failNext ? Errorf("refused") : Error(); },
        [&](bool fail) { failNext = fail; });
    EXPECT_GT(calls.size(), 10u);
  }
}

TEST_F(DigestQueueTest, ThePropertyHoldsThroughTheApi) {
  const PropertyCase c = {"through the API", 0, 0, 80, 120, 24, 200, 0.3, 21};
  const std::vector<Call> calls = RunProperty(c, QueriesBulkCreate(client_), [&](bool fail) {
    server_->Routes(fail ? kFailingQueries : json::object());
  });
  // The server saw exactly what the sender sent, in order.
  const std::vector<json> sent = Sent();
  ASSERT_EQ(sent.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    ASSERT_EQ(sent[i].size(), calls[i].records.size());
    for (std::size_t j = 0; j < sent[i].size(); ++j) {
      EXPECT_EQ(sent[i][j]["id"], std::to_string(calls[i].records[j].Id));
      EXPECT_EQ(sent[i][j]["created"], calls[i].records[j].Created);
    }
  }
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const Call& call) { return !call.ok; }));
}

TEST(NewDigestQueue, RefusesSizesItCannotHold) {
  struct Case {
    int queueSize;
    std::int64_t setCapacity;
    const char* error;
  };
  for (const Case c : {Case{500, 0, "invalid list capacity"}, Case{500, -1, "invalid list capacity"},
                       Case{500, std::int64_t{1} << 32, "invalid list capacity"},
                       Case{-1, 10, "invalid digest queue size -1: it must be 0 or more"}}) {
    auto r = NewDigestQueue(c.queueSize, c.setCapacity, kObfuscateRaw, nullptr, MakeChan<Clock::WallTime>(1));
    EXPECT_EQ(r.value, nullptr);
    EXPECT_EQ(r.err.Message(), c.error);
  }
}

// A host short of memory: the queue is refused with an error (its caller goes on without digests)
// rather than throwing in the task that makes it, which the task guard would restart again and again.
TEST(DigestQueueMemoryTest, MemoryThatCannotBeHadIsAnError) {
  if (!stats::testing::kAddressSpaceLimitWorks) GTEST_SKIP() << "the sanitizers need their address space";
  EXPECT_EXIT(
      {
        if (!stats::testing::LimitAddressSpace(std::size_t{16} << 20)) std::_Exit(2);
        auto r = NewDigestQueue(100000, 10000000, kObfuscateRaw, nullptr, MakeChan<Clock::WallTime>(1));
        std::fputs(r.err.Message().c_str(), stderr);
        std::_Exit(r.value == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "no memory for a digest queue of 100000 and a list of 10000000 slots");
}

}  // namespace
}  // namespace qv::query
