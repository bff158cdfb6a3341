// The derived-setting rules of the option set-up and the start-up line.
#include "agent/option_setup.h"

#include <gtest/gtest.h>

#include <limits>

#include "agent/run_sequence.h"

namespace qv::agent {
namespace {

TEST(SubsampleScaleFactor, FollowsTheCaptureFilterCapOfEightBits) {
  struct Case {
    unsigned bits;
    bool scaling;
    std::uint64_t factor;
  };
  // The capture filter keeps one client port in 2^min(bits, 8): scaling by more would inflate the
  // statistics (and 2^64 would wrap to 0).
  const Case cases[] = {{0, true, 1},    {3, true, 8},    {7, true, 128}, {8, true, 256},   {9, true, 256},
                        {63, true, 256}, {64, true, 256}, {70, true, 256}, {3, false, 1}, {70, false, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(SubsampleScaleFactor(c.bits, c.scaling), c.factor) << c.bits << " " << c.scaling;
  }
}

TEST(Clamps, SampleAndDigestLengths) {
  struct Case {
    int plain, important, wantPlain, wantImportant;
  };
  const Case cases[] = {{4096, 100, 4096, 4096},   {0, 16384, 63488, 63488},   {4096, 16384, 4096, 16384},
                        {70000, -1, 63488, 63488}, {63488, 63488, 63488, 63488}, {1, 1, 1, 1}};
  for (const Case& c : cases) {
    int plain = c.plain, important = c.important;
    ClampSampleLengths(plain, important);
    EXPECT_EQ(plain, c.wantPlain) << c.plain << "/" << c.important;
    EXPECT_EQ(important, c.wantImportant) << c.plain << "/" << c.important;
  }
  EXPECT_EQ(ClampDigestLength(-1), 65000);
  EXPECT_EQ(ClampDigestLength(0), 65000);
  EXPECT_EQ(ClampDigestLength(65001), 65000);
  EXPECT_EQ(ClampDigestLength(2048), 2048);
  EXPECT_EQ(ClampDigestLength(65000), 65000);
}

TEST(StartupLine, ModeIPv6AndSubsamplingTexts) {
  Options opts;
  Settings settings;
  opts.host_id = 42;
  settings.givenBinding = "127.0.0.1:9200";
  EXPECT_EQ(StartupLine(opts, settings),
            "qv-es-query version 1.8.283 (sync/1) on host 42 starting, binding to 127.0.0.1:9200 (IPv6 "
            "auto->disabled) maxConn=8000 maxDigestSlots=20000, sending to "
            "[/var/run/quorvane/qv-aggregator/ipc.gob 127.0.0.1:8034] and https://api.quorvane.com");

  opts.capture_mode = "auto";
  opts.num_procs = 4;
  opts.capture_subsampling = 3;
  ASSERT_TRUE(opts.support_ipv6.Set("true").IsNil());
  settings.supportIPv6 = true;
  const std::string line = StartupLine(opts, settings);
  EXPECT_NE(line.find("(auto/4)"), std::string::npos) << line;
  EXPECT_NE(line.find("(IPv6 enabled)"), std::string::npos) << line;
  EXPECT_NE(line.find("maxDigestSlots=20000, subsampling 2**3, sending to"), std::string::npos) << line;

  opts.api_uri = "https://agent:s3cret@api.example";
  const std::string masked = StartupLine(opts, settings);
  EXPECT_NE(masked.find("] and https://xxxxx:xxxxx@api.example"), std::string::npos) << masked;
  EXPECT_EQ(masked.find("s3cret"), std::string::npos) << masked;
}

TEST(StartupLine, WithoutTheServiceNamesWhatItReportsTo) {
  struct Case {
    std::string metrics, events;
    bool aggregator, link;
    std::string tail;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", "", false, false, "sending to the metrics endpoint on 127.0.0.1:9464"},
      {"", "-", false, false, "sending to the event log -"},
      {"127.0.0.1:9464", "/var/log/qv/events.jsonl", true, true,
       "sending to the metrics endpoint on 127.0.0.1:9464, the event log /var/log/qv/events.jsonl, the "
       "aggregator at [/var/run/quorvane/qv-aggregator/ipc.gob 127.0.0.1:8034] and the metrics agent "
       "qv-es-metrics"},
  };
  for (const Case& c : cases) {
    Options opts;
    Settings settings;
    opts.metrics_listen = c.metrics;
    opts.events_out = c.events;
    settings.localAggregator = c.aggregator;
    settings.localLink = c.link;
    const std::string line = StartupLine(opts, settings);
    EXPECT_TRUE(line.ends_with(c.tail)) << line;
    EXPECT_EQ(line.find("api.quorvane.com"), std::string::npos) << line;
  }
}

TEST(Clamps, WorkerThreadsAndLogSize) {
  EXPECT_EQ(WorkerThreads(0, 2), 2u) << "default: one per hardware thread";
  EXPECT_EQ(WorkerThreads(-3, 0), 1u);
  EXPECT_EQ(WorkerThreads(3, 2), 3u);
  EXPECT_EQ(WorkerThreads(1000000, 2), 8u) << "at most four per hardware thread";
  EXPECT_EQ(LogMaxSizeBytes(50), 50000000);
  EXPECT_EQ(LogMaxSizeBytes(0), 0);
  EXPECT_EQ(LogMaxSizeBytes(-1), 0);
  EXPECT_EQ(LogMaxSizeBytes(std::numeric_limits<std::int64_t>::max() / 1000), std::numeric_limits<std::int64_t>::max());
}

TEST(LogFilePath, NameAndHostId) {
  EXPECT_EQ(LogFilePath("/var/log/quorvane/", 1234), "/var/log/quorvane/qv-es-query_1234.log");
  EXPECT_EQ(LogFilePath("/tmp/x", 7), "/tmp/x/qv-es-query_7.log");
}

TEST(NoTrafficEvent, DryRunSendsNothingOtherwiseTheEventAndACheckIn) {
  Options opts;
  opts.host_id = 9;
  int sent = 0, checkins = 0;
  ApiEvent seen;
  ServiceHooks hooks{[&](const ApiEvent& e) {
                       ++sent;
                       seen = e;
                       return Error();
                     },
                     [&] { ++checkins; }};
  opts.dry_run = true;
  EXPECT_TRUE(NoTrafficEvent(opts, hooks).uuid.empty());
  EXPECT_EQ(sent + checkins, 0);

  opts.dry_run = false;
  const ApiEvent e = NoTrafficEvent(opts, hooks);
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(checkins, 1);
  EXPECT_EQ(seen.uuid, e.uuid);
  EXPECT_EQ(e.uuid.size(), 32u);
  EXPECT_EQ(e.host, 9u);
  EXPECT_EQ(e.type, "No TCP Captured");
  EXPECT_EQ(e.level, "info");
  EXPECT_EQ(e.message, "qv-es-query has not sniffed traffic for the past 61 minutes; restarting");
  EXPECT_GT(e.start, 1600000000u);
}

}  // namespace
}  // namespace qv::agent
