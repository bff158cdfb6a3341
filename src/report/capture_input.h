#pragma once
// CaptureInput: one capture a report reads, opened as a libpcap handle: a pcap or pcapng file, "-" for
// standard input, either of them gzip-compressed. A plain file is read by libpcap directly; gzip data
// (and standard input, which cannot be looked at twice) goes through a thread that inflates it into a
// socket pair libpcap reads from (zlib passes data that is not gzip through unchanged).
//
// Position() and Size() feed the progress line: bytes of the file (compressed bytes for gzip) read so
// far and its size, 0 when unknown. Any thread may call Position(); the rest belongs to the opener.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "capture/pcap.h"

namespace qv::report {

class CaptureInput {
 public:
  // Opens `path` ("-": standard input). The error says what went wrong with which file.
  static Result<std::unique_ptr<CaptureInput>> Open(const std::string& path);
  ~CaptureInput();
  CaptureInput(const CaptureInput&) = delete;
  CaptureInput& operator=(const CaptureInput&) = delete;

  // The handle, once; the sniffer takes it.
  std::unique_ptr<capture::Pcap> TakeHandle() { return std::move(handle_); }
  std::uint64_t Position() const;
  std::uint64_t Size() const { return size_; }
  const std::string& Path() const { return path_; }
  // After the handle was read to its end: what went wrong inflating the data (a truncated or corrupt
  // gzip stream), nil otherwise.
  Error Finish();

  CaptureInput() = default;  // use Open

 private:
  void pump(void* gz);

  std::string path_;
  int fd_ = -1;      // the file as opened (its offset is the position)
  int feedFd_ = -1;  // the inflating thread's end of the socket pair
  std::uint64_t size_ = 0;
  std::unique_ptr<capture::Pcap> handle_;
  std::thread pump_;
  std::atomic<std::uint64_t> pumped_{0};  // standard input only: bytes read
  bool seekable_ = false;
  std::string pumpError_;  // written by the thread, read after join
};

}  // namespace qv::report
