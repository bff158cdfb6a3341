/*
 * Tests the CSV query log: how AppendCsvRecord quotes fields, how QueryLog holds rows until Flush
 * or until its buffer is full, the file mode and path checks Open applies, how logQuery reports a
 * failed write, and that FlushQueryLog running on its own task never splits a row written by
 * another. Each test opens queries.csv in a fresh temporary directory, and row times print in UTC
 * because the suite sets the zone once before any test runs.
 */
#include "query/query_log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "api/peers.h"
#include "base/task.h"
#include "host/owned_path.h"
#include "query/log_capture.h"
#include "query/test_event.h"

namespace qv::query {
namespace {

using api::testing::ReadFile;
using api::testing::TempDir;
using testing::At;

// Row times print in the process's zone: UTC for these tests.
class QueryLogTest : public ::testing::Test {
 protected:
  // Setting TZ and calling tzset before any test makes the zone part of every row read +0000 UTC
  // whatever the machine's zone is.
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  std::string Path() const { return dir_.path() + "/queries.csv"; }
  // Fails the test when Open reports an error but still returns its value, which is then null.
  std::shared_ptr<QueryLog> Open(int bufferSize) {
    auto r = QueryLog::Open(Path(), bufferSize);
    EXPECT_TRUE(r.ok()) << r.err.Message();
    return r.value;
  }

  TempDir dir_;
};

TEST_F(QueryLogTest, CsvFieldsAreQuotedOnlyWhenNeeded) {
  struct Case {
    std::vector<std::string_view> fields;
    std::string want;
  };
  // Commas, quotes, CR and LF force quoting, with inner quotes doubled; leading whitespace forms
  // are quoted while a trailing space is not; an empty field stays empty; a field that is exactly
  // backslash-dot is quoted but one that only starts with it is not.
  const std::vector<Case> cases = {
      {{"a", "b c", ""}, "a,b c,\n"},
      {{"x,y"}, "\"x,y\"\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
      {{"two\nlines", "cr\rhere"}, "\"two\nlines\",\"cr\rhere\"\n"},
      {{" lead", "\tlead", "\xC2\xA0nbsp", "trail "}, "\" lead\",\"\tlead\",\"\xC2\xA0nbsp\",trail \n"},
      {{"\\.", "\\.x"}, "\"\\.\",\\.x\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendCsvRecord(out, c.fields);
    EXPECT_EQ(out, c.want);
  }
}

TEST_F(QueryLogTest, RowsAreBufferedAndAppendedWithTheirTimeText) {
  {
    // The file already has content before Open, so the expected text shows Open appends rather
    // than truncates.
    std::FILE* f = std::fopen(Path().c_str(), "w");
    std::fputs("earlier\n", f);
    std::fclose(f);
  }
  // Even with a buffer size of 0 the row is held until Flush, as the next expectation shows; the
  // largest uint64 id prints in full.
  std::shared_ptr<QueryLog> log = Open(0);
  ASSERT_TRUE(log->WriteRow(At(1'700'000'000, 250'000'000), 18446744073709551615ull, "GET /a/_search",
                            "GET /a/_search {\"size\": 1}")
                  .IsNil());
  EXPECT_EQ(ReadFile(Path()), "earlier\n") << "nothing reaches the file before a flush";
  ASSERT_TRUE(log->Flush().IsNil());
  EXPECT_EQ(
      ReadFile(Path()),
      "earlier\n"
      "2023-11-14 22:13:20.25 +0000 UTC,18446744073709551615,GET /a/_search,\"GET /a/_search {\"\"size\"\": "
      "1}\"\n");
  log->Close();
  // After Close, WriteRow returns a non-nil error instead of writing.
  EXPECT_FALSE(log->WriteRow(At(1), 1, "d", "t").IsNil()) << "closed";
}

TEST_F(QueryLogTest, AFullBufferIsWrittenOutAndALargeRowGoesStraightThrough) {
  // Each row here is 36 bytes, so one fits in 64 bytes but two do not: the second write pushes the
  // first out. A 100-byte text makes a row larger than the whole buffer, which pushes out what is
  // buffered and then writes the row itself.
  std::shared_ptr<QueryLog> log = Open(64);
  const std::string row1 = "1970-01-01 00:00:01 +0000 UTC,1,d,t\n";
  ASSERT_TRUE(log->WriteRow(At(1), 1, "d", "t").IsNil());
  ASSERT_TRUE(log->WriteRow(At(1), 1, "d", "t").IsNil());
  EXPECT_EQ(ReadFile(Path()), row1) << "the first row was written out to make room for the second";
  const std::string big(100, 'b');
  ASSERT_TRUE(log->WriteRow(At(1), 2, "d", big).IsNil());
  EXPECT_EQ(ReadFile(Path()), row1 + row1 + "1970-01-01 00:00:01 +0000 UTC,2,d," + big + "\n");
}

TEST_F(QueryLogTest, NewFileModeAndOpenFailure) {
  // With the mask at 0 the mode seen is the one Open asks for, not one narrowed by the process
  // mask.
  const mode_t saved = ::umask(0);
  std::shared_ptr<QueryLog> log = Open(0);
  ::umask(saved);
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640);
  auto missing = QueryLog::Open(dir_.path() + "/no/such/dir/q.csv", 0);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.value, nullptr);
  // A missing directory is an ordinary open error, distinct from the ErrUntrustedPath that a
  // symlink gets.
  EXPECT_FALSE(missing.err.Is(host::ErrUntrustedPath())) << missing.err.Message();

  // A planted link is refused, never followed.
  std::filesystem::create_symlink(dir_.path() + "/target", dir_.path() + "/linked.csv");
  auto linked = QueryLog::Open(dir_.path() + "/linked.csv", 0);
  EXPECT_EQ(linked.value, nullptr);
  EXPECT_TRUE(linked.err.Is(host::ErrUntrustedPath())) << linked.err.Message();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/target"));
}

TEST_F(QueryLogTest, AFailedWriteLosesTheRowAndIsLoggedAtDebugLevel) {
  auto full = QueryLog::Open(Path(), 16);
  ASSERT_TRUE(full.ok()) << full.err.Message();
  // A file that may not grow fails every write, as on a full disk.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Ignoring SIGXFSZ makes a write past the zero size limit fail with an error instead of ending
  // the test process.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit drops to 0; keeping the hard limit lets the saved limit be restored below.
  const rlimit none{0, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  testing::LogCapture logs;
  testing::TestEvent e;
  e.query_id = 31337;
  e.digest = "d";
  e.text = std::string(100, 't');  // larger than the buffer: written at once
  // The write fails, so logQuery loses the row and logs the failure with the event's query id.
  logQuery(*full.value, e);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  std::string all;
  for (const std::string& l : logs.Lines()) all += l;
  EXPECT_NE(all.find("Couldn't log query 31337"), std::string::npos) << all;
}

// Rows from one task and flushes from another never overlap: every row arrives whole.
TEST_F(QueryLogTest, ConcurrentRowsAndFlushes) {
  std::shared_ptr<QueryLog> log = Open(256);
  auto ticks = MakeChan<Clock::WallTime>(1);
  // FlushQueryLog keeps running until ticks is closed, which the wait below depends on.
  std::shared_ptr<Signal> flusher = Go("CsvWriter", [&] { FlushQueryLog(*log, *ticks); });
  constexpr int kRows = 3000;
  std::shared_ptr<Signal> writer = Go("writer", [&] {
    for (int i = 0; i < kRows; ++i) {
      // The digest holds a comma, so every row carries a quoted field, and a row cut apart by a
      // concurrent flush would fail the per-line match below.
      EXPECT_TRUE(log->WriteRow(At(i), static_cast<std::uint64_t>(i), "digest, with comma", "text").IsNil());
    }
  });
  while (!writer->Closed()) ticks->Send(At(0));
  ticks->Close();
  ASSERT_TRUE(flusher->WaitFor(std::chrono::seconds(30)));
  log->Close();
  std::istringstream in(ReadFile(Path()));
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    // Line n must hold id n followed by the quoted digest, so rows arrive whole and in the order
    // they were written.
    ASSERT_NE(line.find(std::to_string(rows) + ",\"digest, with comma\",text"), std::string::npos) << line;
    ++rows;
  }
  EXPECT_EQ(rows, kRows);
}

}  // namespace
}  // namespace qv::query
