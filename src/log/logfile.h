#pragma once
// The rotating log file of a long-running daemon.
//
// Every write first checks the path by name: when the file was moved away or deleted by an outside tool,
// the writer closes it and opens a new file at the path; when the write would take the file over
// MaxSize, the file is renamed to a backup "<path>.YYYYMMDD.HHMM" (the UTC minute, with ".1", ".2" ...
// for further backups within the same minute) and a new file is opened. At most MaxBackups backups are
// kept. Standard error and standard output can be made to refer to the current file (dup2), so that
// anything the process writes there directly, crash reports included, lands in the log and follows it
// across rotations.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "log/sink.h"

namespace qv::log::logfile {

struct Options {
  std::int64_t MaxSize = 0;  // bytes; 0 or less: never rotate
  int MaxBackups = 0;        // 0 or less: keep every backup
  bool CaptureStderr = false;
  bool CaptureStdout = false;
};

// One backup name's time stamp ("20210322.1325") and index (0 when the name has none).
struct backupInfo {
  std::string ts;
  int index = 0;

  friend bool operator==(const backupInfo&, const backupInfo&) = default;
};

// Backups ordered newest first: by ts descending, then by index descending.
using backupInfoSlice = std::vector<backupInfo>;

// The backups of `path` found in its directory; empty when the directory cannot be read. Names that
// merely look like backups (letters in the time stamp, an index that is no number) are not listed.
backupInfoSlice listBackups(const std::string& path);

// The writer. Thread-safe: every Write (checks, rotation and the write itself) runs under its own mutex.
// It is opened by New and stays usable for the life of the process; when an open fails, that write's
// data is lost and the next write tries again.
class logFileWriter final : public Sink {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Only through Open.
  logFileWriter(Key, std::string path, const Options& opts, const Clock& clock);
  ~logFileWriter() override;
  logFileWriter(const logFileWriter&) = delete;
  logFileWriter& operator=(const logFileWriter&) = delete;

  // Opens the file (a write of nothing). `clock` gives the backup time stamps and must outlive the writer.
  static Result<std::unique_ptr<logFileWriter>> Open(std::string path, const Options& opts,
                                                     const Clock& clock = Clock::Real());

  // Writes `data` in one write(2) after the name, size and rotation checks.
  Error Write(std::string_view data) override;

  const std::string& FileName() const { return fileName_; }

 private:
  struct FileStat {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
  };

  Error writeLocked(std::string_view data);
  Error openLocked();
  void closeLocked();
  void rotateLocked();

  std::mutex mu_;
  const std::string fileName_;
  int fd_ = -1;               // guarded by mu_; -1 when no file is open
  FileStat stat_;             // guarded by mu_; the file as it was opened
  const Options opts_;
  bool lastBackupKnown_ = false;  // guarded by mu_; false until the first rotation looked at the backups
  backupInfo lastBackup_;         // guarded by mu_; the most recent backup name used
  const Clock& clock_;
};

// The writer for `path`, already opened, or the error of the open.
Result<std::unique_ptr<logFileWriter>> New(const std::string& path, std::int64_t maxSize, int maxBackups,
                                           bool captureStderr, bool captureStdout);

}  // namespace qv::log::logfile
