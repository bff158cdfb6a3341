#pragma once
// A unix stream socket listening at a path: the stand-in for a peer the agent connects to (an
// aggregator, a sibling agent).

#include <string>

namespace qv::testing {

class UnixListener {
 public:
  // Binds `path` and listens with a queue of `backlog`; Fd() is -1 when that failed.
  UnixListener(const std::string& path, int backlog);
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  int Fd() const { return fd_; }
  // A connection waiting in the queue, taken without blocking; -1 when there is none.
  int AcceptWaiting() const;

 private:
  int fd_ = -1;
};

}  // namespace qv::testing
