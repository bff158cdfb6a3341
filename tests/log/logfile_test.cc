/*
 * Tests the size-based rotating log file writer: opening and its errors, when a write first
 * rotates the file into a backup named path.YYYYMMDD.HHMM with an index for repeats within one
 * minute, pruning to MaxBackups, which names count as backups, following a file that was moved,
 * deleted or replaced, failed opens and renames, capture of standard error and output, and
 * concurrent writers. The fixture gives each test a fresh temporary directory and a FakeClock at
 * 13:25:28 UTC, which backup names show as 1325.
 */
#include "log/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "log/capture_output.h"
#include "log/log.h"

namespace qv::log::logfile {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

const Clock::WallTime k1325 = Clock::WallTime(std::chrono::seconds(1616419528));  // 2021-03-22 13:25:28 UTC

class LogfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place with a unique suffix and creates the directory, so
    // every test starts in an empty directory that TearDown removes.
    std::string tmpl = (fs::temp_directory_path() / "qv-logfile-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = dir_ + "/agent.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A failed open is reported as a test failure while the writer, null in that case, is still
  // handed back.
  std::unique_ptr<logFileWriter> Open(Options opts) {
    auto [w, err] = logFileWriter::Open(path_, opts, clock_);
    EXPECT_FALSE(err) << err.Message();
    return std::move(w);
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The names in the directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  void Touch(const std::string& name, const std::string& content = "old\n") const {
    // std::ofstream truncates an existing file, so Touch also rewrites one with the given content.
    std::ofstream(dir_ + "/" + name) << content;
  }

  std::string dir_;
  std::string path_;
  FakeClock clock_{k1325};
};

TEST_F(LogfileTest, OpensAtOnceAppendingWithMode0640) {
  {
    auto created = Open({});
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // The umask can only be read by setting it, so it is set to 0 and restored at once; the
    // created mode must be 0640 minus the umask bits.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask) << std::oct << (st.st_mode & 0777);
  }
  fs::remove(path_);
  Touch("agent.log", "before\n");
  // Opening an existing file appends to it rather than truncating it.
  auto w = Open({});
  ASSERT_FALSE(w->Write("after\n"));
  EXPECT_EQ(Read(path_), "before\nafter\n");
}

TEST_F(LogfileTest, OpenFailureIsReturned) {
  auto [w, err] = logFileWriter::Open(dir_ + "/no-such-dir/agent.log", {}, clock_);
  EXPECT_TRUE(err);
  EXPECT_EQ(w, nullptr);
  EXPECT_NE(err.Message().find("no-such-dir"), std::string::npos) << err.Message();
  // The New entry point reports the same failure.
  auto [w2, err2] = New(dir_ + "/no-such-dir/agent.log", 0, 0, false, false);
  EXPECT_TRUE(err2);
}

TEST_F(LogfileTest, RotatesOnlyWhenTheWriteWouldExceedMaxSize) {
  auto w = Open({.MaxSize = 100});
  // Rotation is decided before each write: the file rotates only when its current size plus the
  // new bytes exceeds MaxSize, so 60 + 40 = 100 stays and the 101st byte starts a fresh file.
  ASSERT_FALSE(w->Write(std::string(60, 'a')));
  ASSERT_FALSE(w->Write(std::string(40, 'b')));  // exactly 100: stays
  EXPECT_THAT(Names(), ElementsAre("agent.log"));
  ASSERT_FALSE(w->Write("c"));  // 101: rotate first
  EXPECT_THAT(Names(), ElementsAre("agent.log", "agent.log.20210322.1325"));
  EXPECT_EQ(Read(path_ + ".20210322.1325"), std::string(60, 'a') + std::string(40, 'b'));
  EXPECT_EQ(Read(path_), "c");
}

TEST_F(LogfileTest, NoRotationWithoutMaxSize) {
  // Zero and negative MaxSize both turn rotation off; the file is removed between the two cases.
  for (Options opts : {Options{.MaxSize = 0}, Options{.MaxSize = -1}}) {
    auto w = Open(opts);
    for (int i = 0; i < 100; ++i) ASSERT_FALSE(w->Write(std::string(1000, 'x')));
    EXPECT_THAT(Names(), ElementsAre("agent.log"));
    fs::remove(path_);
  }
}

TEST_F(LogfileTest, BackupsWithinOneMinuteGetIndexes) {
  auto w = Open({.MaxSize = 10});
  // Each 10-byte write into a full 10-byte file rotates first: the first backup of a minute has no
  // index, later ones get .1 and .2.
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(w->Write(std::string(10, static_cast<char>('a' + i))));
  EXPECT_THAT(Names(), ElementsAre("agent.log", "agent.log.20210322.1325", "agent.log.20210322.1325.1",
                                   "agent.log.20210322.1325.2"));
  EXPECT_EQ(Read(path_ + ".20210322.1325"), std::string(10, 'a'));
  EXPECT_EQ(Read(path_ + ".20210322.1325.2"), std::string(10, 'c'));
  clock_.Advance(std::chrono::seconds(32));  // 13:26:00 UTC
  // At 13:26 the numbering restarts: the ten d's become .1326, then "e" plus ten more bytes
  // exceeds 10, so "e" becomes .1326.1.
  ASSERT_FALSE(w->Write("e"));
  ASSERT_FALSE(w->Write(std::string(10, 'f')));
  EXPECT_EQ(Read(path_ + ".20210322.1326"), std::string(10, 'd'));
  EXPECT_EQ(Read(path_ + ".20210322.1326.1"), "e");
  EXPECT_EQ(Read(path_), std::string(10, 'f'));
}

TEST_F(LogfileTest, FirstRotationContinuesAfterTheNewestBackup) {
  Touch("agent.log.20210322.1325.4");
  Touch("agent.log.20210322.1325");
  Touch("agent.log.20210321.0900.9");
  // The index continues from the highest existing backup of the current minute (.4, so .5) rather
  // than counting backups; the other minute's .9 plays no part.
  auto w = Open({.MaxSize = 5});
  ASSERT_FALSE(w->Write("12345"));
  ASSERT_FALSE(w->Write("6"));
  EXPECT_EQ(Read(path_ + ".20210322.1325.5"), "12345");
}

TEST_F(LogfileTest, PrunesToMaxBackups) {
  for (const char* n : {"agent.log.20210318.1000", "agent.log.20210319.1000", "agent.log.20210320.1000",
                        "agent.log.20210320.1000.1", "agent.log.20210321.1000"}) {
    Touch(n);
  }
  // Pruning keeps the newest MaxBackups backups, the new one included, removing the oldest by
  // name; here 20210318 goes on the first rotation and 20210319 on the second.
  auto w = Open({.MaxSize = 5, .MaxBackups = 5});
  ASSERT_FALSE(w->Write("12345"));
  ASSERT_FALSE(w->Write("6"));
  // The oldest went, the new one came: five remain.
  EXPECT_THAT(Names(), ElementsAre("agent.log", "agent.log.20210319.1000", "agent.log.20210320.1000",
                                   "agent.log.20210320.1000.1", "agent.log.20210321.1000",
                                   "agent.log.20210322.1325"));
  ASSERT_FALSE(w->Write("7890a"));  // 6 + 5 bytes > 5: rotates again within the minute
  EXPECT_THAT(Names(), ElementsAre("agent.log", "agent.log.20210320.1000", "agent.log.20210320.1000.1",
                                   "agent.log.20210321.1000", "agent.log.20210322.1325",
                                   "agent.log.20210322.1325.1"));
}

TEST_F(LogfileTest, MaxBackupsZeroKeepsEverything) {
  for (int i = 0; i < 8; ++i) Touch("agent.log.2021031" + std::to_string(i) + ".1000");
  auto w = Open({.MaxSize = 1, .MaxBackups = 0});
  // The first "x" goes into the empty file, the next two rotate, so 8 touched plus 2 new backups
  // make 10.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(w->Write("x"));
  EXPECT_EQ(listBackups(path_).size(), 10u);
}

TEST_F(LogfileTest, LookAlikesAreNeitherCountedNorDeleted) {
  // Only path.8digits.4digits, optionally followed by a dot and an index, counts as a backup;
  // wrong digits, extra parts, a trailing dot, an overlong index or another base name are ignored
  // and survive pruning.
  const std::vector<std::string> lookalikes = {
      "agent.log.2021032a.1325", "agent.log.20210322.13x5",  "agent.log.20210322.1325.x",
      "agent.log.20210322.13251", "agent.log.20210322.1325.1.2", "agent.log.20210322-1325",
      "agent.log.20210322.1325.", "agent.log.20210322.1325.99999999999", "other.log.20210322.1325",
      "agent.logx20210322.1325",
  };
  for (const auto& n : lookalikes) Touch(n);
  Touch("agent.log.20210301.0000");
  // backupInfo holds the stamp text and the index, 0 when the name has none.
  EXPECT_THAT(listBackups(path_), ElementsAre(backupInfo{"20210301.0000", 0}));
  auto w = Open({.MaxSize = 1, .MaxBackups = 1});
  ASSERT_FALSE(w->Write("a"));
  ASSERT_FALSE(w->Write("b"));
  for (const auto& n : lookalikes) EXPECT_TRUE(fs::exists(dir_ + "/" + n)) << n;
  // With MaxBackups 1 the rotation that creates .1325 removes the only real older backup.
  EXPECT_FALSE(fs::exists(path_ + ".20210301.0000"));
  EXPECT_THAT(listBackups(path_), ElementsAre(backupInfo{"20210322.1325", 0}));
}

TEST_F(LogfileTest, ListBackupsNewestFirst) {
  for (const char* n : {"agent.log.20210322.1325.2", "agent.log.20210322.1325", "agent.log.20210322.1325.10",
                        "agent.log.20201231.2359", "agent.log.20210322.1326"}) {
    Touch(n);
  }
  // Order is by stamp, then by index as a number, newest first, so .10 comes before .2; a missing
  // directory gives an empty list.
  EXPECT_THAT(listBackups(path_),
              ElementsAre(backupInfo{"20210322.1326", 0}, backupInfo{"20210322.1325", 10},
                          backupInfo{"20210322.1325", 2}, backupInfo{"20210322.1325", 0},
                          backupInfo{"20201231.2359", 0}));
  EXPECT_TRUE(listBackups(dir_ + "/missing-dir/agent.log").empty());
}

TEST_F(LogfileTest, FollowsAFileMovedAwayOrDeleted) {
  auto w = Open({});
  ASSERT_FALSE(w->Write("one\n"));
  // After the outside rename the writer notices its path no longer leads to its open file and
  // reopens at the path; the same happens after removal or replacement by a different inode.
  fs::rename(path_, dir_ + "/moved.log");  // an outside log rotation
  ASSERT_FALSE(w->Write("two\n"));
  EXPECT_EQ(Read(dir_ + "/moved.log"), "one\n");
  EXPECT_EQ(Read(path_), "two\n");
  fs::remove(path_);
  ASSERT_FALSE(w->Write("three\n"));
  EXPECT_EQ(Read(path_), "three\n");
  // Replaced by another file of the same name (another inode).
  fs::rename(path_, dir_ + "/old.log");
  Touch("agent.log", "fresh\n");
  ASSERT_FALSE(w->Write("four\n"));
  EXPECT_EQ(Read(path_), "fresh\nfour\n");
  EXPECT_EQ(Read(dir_ + "/old.log"), "three\n");
}

TEST_F(LogfileTest, OpenFailureLosesTheLineAndTheNextWriteRetries) {
  auto w = Open({});
  fs::remove(path_);
  fs::create_directory(path_);  // opening a directory for writing fails
  // The reopen fails, so this write reports an error and its line is dropped; once the path is
  // usable again the next write opens it afresh.
  EXPECT_TRUE(w->Write("lost\n"));
  fs::remove(path_);
  ASSERT_FALSE(w->Write("kept\n"));
  EXPECT_EQ(Read(path_), "kept\n");
}

// An unprivileged child owns the log file but may not rename in the directory: the rotation's rename
// fails and the writer goes on appending to the same file.
TEST_F(LogfileTest, RenameFailureAppendsToTheSameFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the writer as another user";
  constexpr uid_t kNobody = 65534;
  Touch("agent.log", "");
  ASSERT_EQ(::chown(path_.c_str(), kNobody, kNobody), 0);
  // The directory stays root-owned; 0755 lets the child reach the file it owns but not create or
  // rename entries in the directory.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is changed before the user, since after setresuid the process may no longer change
    // its groups.
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(10);
    auto [w, err] = logFileWriter::Open(path_, {.MaxSize = 3}, clock_);
    if (err) ::_exit(11);
    if (w->Write("abc")) ::_exit(12);
    if (w->Write("d")) ::_exit(13);  // rotation: the rename is refused
    if (w->Write("e")) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // No backup appeared and all five bytes stay in one file despite MaxSize 3.
  EXPECT_THAT(Names(), ElementsAre("agent.log"));
  EXPECT_EQ(Read(path_), "abcde");
}

// A line longer than MaxSize does not turn an empty file into a backup.
TEST_F(LogfileTest, EmptyFileIsNotRotated) {
  auto w = Open({.MaxSize = 10, .MaxBackups = 2});
  Touch("agent.log.20210101.0000", "precious\n");
  // Fifty bytes exceed MaxSize 10, but an empty file is written to rather than rotated, so no
  // empty backup is made and no older backup is pruned.
  ASSERT_FALSE(w->Write(std::string(50, 'x')));
  EXPECT_THAT(Names(), ElementsAre("agent.log", "agent.log.20210101.0000"));
  ASSERT_FALSE(w->Write("y"));  // now the full file rotates
  EXPECT_EQ(Read(path_ + ".20210322.1325"), std::string(50, 'x'));
  // The old backup survives: with the new one there are two, within MaxBackups 2.
  EXPECT_EQ(Read(path_ + ".20210101.0000"), "precious\n");
}

// With the wall clock set back to a minute that already has a backup, that backup is not overwritten.
TEST_F(LogfileTest, ExistingBackupNameIsNotOverwritten) {
  auto w = Open({.MaxSize = 1});
  ASSERT_FALSE(w->Write("a"));
  ASSERT_FALSE(w->Write("b"));  // -> .20210322.1325
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_FALSE(w->Write("c"));  // -> .20210322.1326
  // Occupies the index that would come next for 13:25, so the writer must pass over it.
  Touch("agent.log.20210322.1325.1", "older\n");
  FakeClock back(k1325);
  // A second writer on the same path whose clock is back at 13:25, while the newest backup is
  // already .1326.
  auto [w2, err] = logFileWriter::Open(path_, {.MaxSize = 1}, back);
  ASSERT_FALSE(err);
  ASSERT_FALSE(w2->Write("d"));  // newest backup is .1326; 13:25 names exist: take a free index
  EXPECT_EQ(Read(path_ + ".20210322.1325"), "a");
  EXPECT_EQ(Read(path_ + ".20210322.1325.1"), "older\n");
  EXPECT_EQ(Read(path_ + ".20210322.1325.2"), "c");
}

// Through the logger: UseLogfile keeps the layout and leaves the output alone on an error.
TEST_F(LogfileTest, UseLogfile) {
  CaptureOutput restore(/*date_time=*/false);
  SetLevel(LogLevel::kWarn);
  // An open error leaves the output with the capture, so later lines are still captured.
  Error err = UseLogfile(dir_ + "/missing/agent.log", {});
  EXPECT_TRUE(err);
  Warnf("still captured");
  EXPECT_THAT(restore.Lines(), ElementsAre("[WARN] still captured\n"));
  // After success, lines go to the file in the same layout the capture showed.
  ASSERT_FALSE(UseLogfile(path_, {.MaxSize = 1 << 20}));
  Warnf("in the file %d", 1);
  Warnln("and", 2);
  EXPECT_EQ(Read(path_), "[WARN] in the file 1\n[WARN] and 2\n");
}

// Standard error and output are captured into the file and follow it across a rotation and a move. In
// a child process, so that the test runner's own descriptors stay untouched.
TEST_F(LogfileTest, CapturesStandardErrorAndOutput) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // With both captures on, descriptors 1 and 2 point into the log file and follow it: after the
    // rotation they write to the new file, after the move they keep writing to the moved file
    // until the next Write reopens at the path.
    auto [w, err] = logFileWriter::Open(path_, {.MaxSize = 40, .CaptureStderr = true, .CaptureStdout = true},
                                        clock_);
    if (err) ::_exit(10);
    auto direct = [](int fd, const char* s) { return ::write(fd, s, std::strlen(s)) >= 0; };
    if (!direct(2, "stderr-1\n")) ::_exit(11);
    std::printf("stdout-1\n");
    // stdout is a stdio buffer, so it is flushed to put its bytes on descriptor 1 in order with
    // the direct writes.
    std::fflush(stdout);
    if (w->Write("line-1-padded-to-thirty-bytes\n")) ::_exit(12);  // 9 + 9 + 30 = 48 > 40: rotates
    if (!direct(2, "stderr-2\n")) ::_exit(13);
    std::printf("stdout-2\n");
    std::fflush(stdout);
    if (::rename(path_.c_str(), (dir_ + "/moved.log").c_str()) != 0) ::_exit(14);
    if (!direct(2, "stderr-3\n")) ::_exit(15);  // still the moved file
    if (w->Write("line-2\n")) ::_exit(16);      // reopens at the path
    if (!direct(2, "stderr-4\n")) ::_exit(17);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The backup holds only what came before the rotating write, which itself went to the new file.
  EXPECT_EQ(Read(path_ + ".20210322.1325"), "stderr-1\nstdout-1\n");
  EXPECT_EQ(Read(dir_ + "/moved.log"), "line-1-padded-to-thirty-bytes\nstderr-2\nstdout-2\nstderr-3\n");
  EXPECT_EQ(Read(path_), "line-2\nstderr-4\n");
}

// Many threads through one writer with rotation: every line lands whole in exactly one file.
TEST_F(LogfileTest, ConcurrentWritersKeepLinesWhole) {
  auto w = Open({.MaxSize = 2000, .MaxBackups = 0});
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Lines are "t", the thread digit, a space, 20 to 49 x's and a newline, so each has at
        // least 23 bytes before the newline.
        std::string line = "t" + std::to_string(t) + " " + std::string(20 + i % 30, 'x') + "\n";
        EXPECT_FALSE(w->Write(line));
      }
    });
  }
  for (auto& t : threads) t.join();
  int lines = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    std::string text = Read(e.path().string());
    // No file may exceed MaxSize and every line must parse whole, which fails if a line was split
    // across files or mixed with another.
    EXPECT_LE(text.size(), 2000u) << e.path();
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      ++lines;
      ASSERT_GE(line.size(), 23u) << line;
      EXPECT_EQ(line[0], 't');
      EXPECT_EQ(line.find_first_not_of('x', 3), std::string::npos) << line;
    }
  }
  // Every line of every thread lands in exactly one file.
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
}  // namespace qv::log::logfile
