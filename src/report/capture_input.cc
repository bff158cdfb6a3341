/*
 * Opens a capture for libpcap, either directly or through an inflating thread. Open rejects empty
 * files and directories. A regular file without the gzip magic goes to libpcap by its descriptor.
 * Gzip data and any non-regular input instead get a socket pair: libpcap reads one end, while
 * pump, on its own thread, inflates through zlib and writes into the other. Finish, called by the
 * owner or by the destructor, shuts the pair down, joins the thread and returns any inflate error.
 * Position reads the file offset when the input is seekable, and the pumped byte count otherwise.
 */
#include "report/capture_input.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace qv::report {
namespace {

std::string SysError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes a write to a closed reader fail instead of raising SIGPIPE; EINTR
    // retries, and a short write advances and loops.
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;  // the reader is gone (libpcap stopped early)
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<CaptureInput>> CaptureInput::Open(const std::string& path) {
  auto in = std::make_unique<CaptureInput>();
  in->path_ = path;
  const bool stdinput = path == "-";
  // Standard input is duplicated, so the destructor's close never closes descriptor 0.
  in->fd_ = stdinput ? ::fcntl(0, F_DUPFD_CLOEXEC, 0) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in->fd_ < 0) return {nullptr, Error::New(SysError(path))};
  // Only a named path is checked for zero length; lseek on a pipe fails with -1 rather than
  // returning 0.
  if (!stdinput && ::lseek(in->fd_, 0, SEEK_END) == 0) {
    return {nullptr, Error::New(path + ": the capture is empty (0 bytes)")};
  }
  ::lseek(in->fd_, 0, SEEK_SET);
  struct stat st {};
  // Only a regular file gets a size and counts as seekable; for any other input the size stays 0,
  // which the progress line treats as unknown.
  if (::fstat(in->fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    in->size_ = static_cast<std::uint64_t>(st.st_size);
    in->seekable_ = true;
  } else if (::fstat(in->fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
    return {nullptr, Error::New(path + ": is a directory")};
  }

  unsigned char magic[2] = {};
  // pread leaves the offset at 0 for libpcap; non-seekable input is never probed and always goes
  // through the pump.
  const bool gzip =
      in->seekable_ && ::pread(in->fd_, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
  if (!gzip && in->seekable_) {
    auto opened = capture::Pcap::OpenOffline("", in->fd_);
    if (opened.err) return {nullptr, Error::New(path + ": " + opened.err.Message())};
    in->handle_ = std::move(opened.value);
    return {std::move(in), {}};
  }

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return {nullptr, Error::New(SysError("socketpair"))};
  }
  in->feedFd_ = pair[1];
  const int gzFd = ::fcntl(in->fd_, F_DUPFD_CLOEXEC, 0);  // gzclose closes it; the offset stays shared
  gzFile gz = gzFd < 0 ? nullptr : gzdopen(gzFd, "rb");
  if (gz == nullptr) {
    if (gzFd >= 0) ::close(gzFd);
    ::close(pair[0]);
    return {nullptr, Error::New(path + ": cannot read it through zlib")};
  }
  // zlib's input buffer is set to the same 1 << 18 bytes the pump reads at a time.
  gzbuffer(gz, 1 << 18);
  CaptureInput* self = in.get();
  // The thread holds a raw pointer to this object; Finish joins it before the destructor closes
  // anything.
  in->pump_ = std::thread([self, gz] { self->pump(gz); });
  // libpcap reads the file header at once: the thread is already feeding the pair.
  auto opened = capture::Pcap::OpenOffline("", pair[0]);
  ::close(pair[0]);
  // Finish joins the thread before pumpError_ is read; a gzip error takes the place of libpcap's
  // message.
  if (opened.err) {
    std::string why = opened.err.Message();
    in->Finish();
    if (!in->pumpError_.empty()) why = in->pumpError_;
    return {nullptr, Error::New(path + ": " + why)};
  }
  in->handle_ = std::move(opened.value);
  return {std::move(in), {}};
}

void CaptureInput::pump(void* g) {
  gzFile gz = static_cast<gzFile>(g);
  std::unique_ptr<char[]> buf(new char[1 << 18]);
  for (;;) {
    // gzread returns the number of bytes inflated, 0 at the end of the data and a negative value
    // on error.
    const int n = gzread(gz, buf.get(), 1 << 18);
    if (n < 0) {
      int errnum = 0;
      const char* msg = gzerror(gz, &errnum);
      pumpError_ = std::string("gzip data: ") + (msg ? msg : "unreadable");
      break;
    }
    if (n == 0) {
      int errnum = 0;
      const char* msg = gzerror(gz, &errnum);
      // At the end of the data, a status other than Z_OK or Z_STREAM_END (such as a truncated
      // stream) is kept as the pump's error.
      if (errnum != Z_OK && errnum != Z_STREAM_END)
        pumpError_ = std::string("gzip data: ") + (msg ? msg : "");
      break;
    }
    pumped_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    // A failed write means libpcap stopped reading or Finish shut the socket, so inflating stops.
    if (!WriteAll(feedFd_, buf.get(), static_cast<std::size_t>(n))) break;
  }
  // Shutting the write side after closing zlib gives libpcap end of file.
  gzclose(gz);
  ::shutdown(feedFd_, SHUT_WR);
}

std::uint64_t CaptureInput::Position() const {
  // libpcap's reads, or zlib's through the duplicated descriptor, move fd_'s offset; for
  // non-seekable input pumped_ counts the bytes gzread returned.
  if (seekable_) {
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    return at < 0 ? 0 : static_cast<std::uint64_t>(at);
  }
  return pumped_.load(std::memory_order_relaxed);
}

Error CaptureInput::Finish() {
  // feedFd_ is set only on the pumped path and is reset to -1 afterwards, so a second call (the
  // destructor's) just returns the stored error again.
  if (feedFd_ >= 0) {
    // Unblocks a thread still writing when libpcap stopped before the end.
    ::shutdown(feedFd_, SHUT_RDWR);
    if (pump_.joinable()) pump_.join();
    ::close(feedFd_);
    feedFd_ = -1;
  }
  return pumpError_.empty() ? Error{} : Error::New(pumpError_);
}

CaptureInput::~CaptureInput() {
  Finish();
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qv::report
