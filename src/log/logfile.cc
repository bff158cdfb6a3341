/*
 * Implements the rotating log file writer. Each Write takes the mutex and uses stat to check that
 * the path still names the open file and that the data fits under MaxSize. If either check fails,
 * it closes the file, renaming it to a UTC-minute backup when the file is too full. It then opens
 * the path if nothing is open and writes all the data. Backups are found by scanning the file's
 * directory and are pruned at each rotation.
 */
#include "log/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

namespace qv::log::logfile {
namespace {

// Builds "<op> <path>: <strerror text>". The caller passes errno in as err so that later calls
// cannot change it.
Error ErrnoError(std::string_view op, const std::string& path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(err);
  return Error::New(std::move(text));
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYYMMDD.HHMM[.N]" -> backupInfo; false for anything else.
bool ParseBackupSuffix(std::string_view suffix, backupInfo& out) {
  // The stamp is exactly 13 characters: 8 digits, a dot, 4 digits. "20210322.1325.2" gives ts
  // "20210322.1325" and index 2. "20210322.1325" gives index 0. "20210322.1325." fails because its
  // empty index is not all digits.
  if (suffix.size() < 13 || suffix[8] != '.') return false;
  if (!AllDigits(suffix.substr(0, 8)) || !AllDigits(suffix.substr(9, 4))) return false;
  out.ts = std::string(suffix.substr(0, 13));
  out.index = 0;
  if (suffix.size() == 13) return true;
  if (suffix[13] != '.') return false;
  std::string_view index = suffix.substr(14);
  if (!AllDigits(index)) return false;
  auto [ptr, ec] = std::from_chars(index.data(), index.data() + index.size(), out.index);
  return ec == std::errc() && ptr == index.data() + index.size();
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string BackupName(const std::string& path, const backupInfo& b) {
  std::string name = path + "." + b.ts;
  if (b.index > 0) name += "." + std::to_string(b.index);
  return name;
}

// Produces the same 13-character shape that ParseBackupSuffix accepts, so the backups made here
// are found again by listBackups.
std::string UtcMinute(Clock::WallTime now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d.%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min);
  return buf;
}

}  // namespace

backupInfoSlice listBackups(const std::string& path) {
  backupInfoSlice out;
  const std::string dir = DirOf(path);
  const std::string prefix = BaseOf(path) + ".";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    // The file itself ("app.log") never matches, because the prefix ends with a dot and needs a
    // 13-character stamp after it.
    if (name.size() < prefix.size() + 13 || name.substr(0, prefix.size()) != prefix) continue;
    backupInfo b;
    if (ParseBackupSuffix(name.substr(prefix.size()), b)) out.push_back(std::move(b));
  }
  closedir(d);
  // Stamps are fixed-width digits, so string order is time order, e.g. ".1325.2", ".1325.1",
  // ".1325", ".1324".
  std::sort(out.begin(), out.end(), [](const backupInfo& a, const backupInfo& b) {
    return a.ts != b.ts ? a.ts > b.ts : a.index > b.index;
  });
  return out;
}

logFileWriter::logFileWriter(Key, std::string path, const Options& opts, const Clock& clock)
    : fileName_(std::move(path)), opts_(opts), clock_(clock) {}

logFileWriter::~logFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<logFileWriter>> logFileWriter::Open(std::string path, const Options& opts,
                                                           const Clock& clock) {
  auto w = std::make_unique<logFileWriter>(Key(), std::move(path), opts, clock);
  // Writing nothing only opens the file, since fd_ starts at -1. An open error is therefore
  // reported here rather than at the first line.
  Error err = w->Write({});
  if (err) return {nullptr, err};
  return {std::move(w), {}};
}

Error logFileWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  return writeLocked(data);
}

Error logFileWriter::writeLocked(std::string_view data) {
  if (fd_ >= 0) {
    struct stat st {};
    // A failed stat (the file was deleted) counts as a change, as does a different device or
    // inode. After the close, the open below creates a new file at the name.
    if (::stat(fileName_.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != stat_.dev ||
        static_cast<std::uint64_t>(st.st_ino) != stat_.ino) {
      // Moved away, deleted or replaced by an outside tool: follow the name, not the old file.
      closeLocked();
    } else if (opts_.MaxSize > 0 && st.st_size > 0 &&
               static_cast<std::int64_t>(st.st_size) + static_cast<std::int64_t>(data.size()) > opts_.MaxSize) {
      // An empty file is never rotated: a line longer than MaxSize would otherwise turn every write
      // into an empty backup and prune the real ones.
      closeLocked();
      // Uses the size the name reports now. With MaxSize 100, a 90-byte file and a 20-byte line
      // give 110 > 100, so the file becomes a backup and the line starts the new file.
      rotateLocked();
    }
  }
  if (fd_ < 0) {
    if (Error err = openLocked()) return err;
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", fileName_, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error logFileWriter::openLocked() {
  // With O_APPEND, every write lands at the current end. The mode 0640 applies only when the file
  // is created.
  int fd = ::open(fileName_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return ErrnoError("open", fileName_, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return ErrnoError("stat", fileName_, err);
  }
  fd_ = fd;
  stat_ = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
           static_cast<std::int64_t>(st.st_size)};
  // This is redone at every open, so descriptors 1 and 2 move to the new file after each rotation.
  // Closing fd_ leaves them on the old file until then.
  if (opts_.CaptureStderr) ::dup2(fd_, STDERR_FILENO);
  if (opts_.CaptureStdout) {
    std::fflush(stdout);  // what was buffered for the old file goes there, not into the new one
    ::dup2(fd_, STDOUT_FILENO);
  }
  return {};
}

void logFileWriter::closeLocked() {
  ::close(fd_);
  fd_ = -1;
}

void logFileWriter::rotateLocked() {
  backupInfoSlice backups = listBackups(fileName_);
  // The listing is taken before the rename. With MaxBackups 3 and 5 backups, positions 2 to 4 are
  // deleted, two remain, and the rename makes three.
  if (opts_.MaxBackups >= 1 && static_cast<int>(backups.size()) >= opts_.MaxBackups) {
    for (std::size_t i = static_cast<std::size_t>(opts_.MaxBackups) - 1; i < backups.size(); ++i) {
      ::unlink(BackupName(fileName_, backups[i]).c_str());
    }
  }
  if (!lastBackupKnown_) {
    lastBackupKnown_ = true;
    if (!backups.empty()) lastBackup_ = backups.front();
  }
  std::string ts = UtcMinute(clock_.Now());
  // A second rotation within one UTC minute turns "app.log.20210322.1325" into
  // "app.log.20210322.1325.1". A new minute restarts at index 0, which has no suffix.
  if (ts == lastBackup_.ts) {
    ++lastBackup_.index;
  } else {
    lastBackup_ = {std::move(ts), 0};
  }
  // A backup of that name can already exist when the wall clock was set back; rename would replace it
  // silently, so take the next free index instead of losing that backup.
  std::string name = BackupName(fileName_, lastBackup_);
  struct stat st {};
  while (::lstat(name.c_str(), &st) == 0) {
    ++lastBackup_.index;
    name = BackupName(fileName_, lastBackup_);
  }
  ::rename(fileName_.c_str(), name.c_str());
}

Result<std::unique_ptr<logFileWriter>> New(const std::string& path, std::int64_t maxSize, int maxBackups,
                                           bool captureStderr, bool captureStdout) {
  return logFileWriter::Open(path, Options{maxSize, maxBackups, captureStderr, captureStdout});
}

}  // namespace qv::log::logfile
