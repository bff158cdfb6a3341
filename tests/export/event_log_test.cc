/*
 * Drives the asynchronous JSON Lines event log through a real directory. It checks the order and
 * count of written lines, size-based rotation with a bounded number of backups, and what happens
 * when the disk fills. Offer queues an event, a writer drains the queue, and after Close, Written
 * and Dropped together account for every offered event. Each test makes its own directory with
 * mkdtemp and removes it at the end.
 */
#include "export/event_log.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "export/event_line.h"
#include "export/exchange_event.h"

namespace qv::exporter {
namespace {

namespace fs = std::filesystem;

std::string tempDir() {
  std::string tmpl = (fs::temp_directory_path() / "qv-eventlog-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, which is why it gets the string's own buffer; on failure
  // the result is empty.
  return ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
}

// Reads a file back as its lines, without the newlines.
std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::shared_ptr<const query::QueryEvent> event(std::uint64_t id) {
  testing::Exchange x;
  x.queryId = id;
  return testing::MakeEvent(x);
}

TEST(EventLog, WritesOneLinePerEventInOrder) {
  const std::string dir = tempDir();
  const std::string path = dir + "/events.jsonl";
  auto opened = EventLog::Open({.path = path});
  ASSERT_TRUE(opened.ok()) << opened.err.Message();
  for (std::uint64_t i = 1; i <= 300; ++i) opened.value->Offer(event(i));
  // The counts are read only after Close, and the test expects nothing to be left queued by then.
  opened.value->Close();
  EXPECT_EQ(opened.value->Written(), 300u);
  EXPECT_EQ(opened.value->Dropped(), 0u);
  const auto got = lines(path);
  ASSERT_EQ(got.size(), 300u);
  EXPECT_EQ(nlohmann::json::parse(got.front())["query_id"], "1");
  EXPECT_EQ(nlohmann::json::parse(got.back())["query_id"], "300");
  opened.value->Offer(event(301));  // after the close: dropped, never written
  EXPECT_EQ(opened.value->Dropped(), 1u);
  fs::remove_all(dir);
}

TEST(EventLog, RotatesBySizeKeepingTheBackupsAsked) {
  const std::string dir = tempDir();
  const std::string path = dir + "/events.jsonl";
  // Lines of one size: every file holds exactly three.
  const std::size_t lineBytes = EventLine(*event(7), false).size();
  auto opened = EventLog::Open({.path = path,
                                .maxSizeBytes = static_cast<std::int64_t>(lineBytes * 3),
                                .maxBackups = 2,
                                .queueCapacity = 1});
  ASSERT_TRUE(opened.ok()) << opened.err.Message();
  // A queue of one: each event waits for the writer, so every batch is one line and rotation is exact.
  std::uint64_t sent = 0;
  // Stops once 20 events are accounted for; the cap on sent keeps a stuck writer from spinning the
  // test forever.
  while (opened.value->Written() + opened.value->Dropped() < 20 && sent < 100000) {
    // A new event goes in only when every earlier one has been written or dropped.
    if (opened.value->Written() + opened.value->Dropped() == sent) {
      ++sent;
      opened.value->Offer(event(7));
    } else {
      std::this_thread::yield();
    }
  }
  opened.value->Close();
  // 20 lines at three per file make six full files and two lines over. Only the current file plus
  // two backups survive, so 2 + 3 + 3 = 8.
  std::size_t files = 0;
  std::size_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    ++files;
    const auto got = lines(entry.path().string());
    EXPECT_LE(got.size(), 3u) << entry.path();
    total += got.size();
  }
  EXPECT_EQ(files, 3u);  // the file and two backups
  EXPECT_EQ(total, 8u);  // 20 lines: the newest two, and the two full files before them
  fs::remove_all(dir);
}

TEST(EventLog, AFullFileSystemDropsAndCountsWithoutStopping) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string dir = tempDir();
  // A 1 MiB tmpfs mounted over the temp directory gives a disk that fills quickly.
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  {
    // The log lives in this block, so it is destroyed before the unmount below.
    auto opened = EventLog::Open({.path = dir + "/events.jsonl"});
    ASSERT_TRUE(opened.ok()) << opened.err.Message();
    // Several megabytes of lines: the first batches fit, the rest find the disk full.
    for (std::uint64_t i = 1; i <= 20000; ++i) opened.value->Offer(event(i));
    opened.value->Close();
    EXPECT_GT(opened.value->Written(), 0u);
    EXPECT_GT(opened.value->Dropped(), 0u);
    // Nothing is lost uncounted: failed writes turn into drops, and the writer goes on with later
    // batches.
    EXPECT_EQ(opened.value->Written() + opened.value->Dropped(), 20000u);
  }
  ::umount(dir.c_str());
  // Runs after the unmount, so it removes the now empty mount point directory.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::exporter
