#include "host/readlink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::host {

Result<std::string> Readlink(const std::string& path) {
  // readlink(2) truncates silently, so grow the buffer until the target is shorter than it.
  for (std::size_t size = 128;; size *= 2) {
    std::string buf(size, '\0');
    ssize_t n = ::readlink(path.c_str(), buf.data(), size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {"", Error::New("readlink " + path + ": " + std::strerror(errno))};
    }
    if (static_cast<std::size_t>(n) < size) {
      buf.resize(static_cast<std::size_t>(n));
      if (auto zero = buf.find('\0'); zero != std::string::npos) buf.resize(zero);
      return {buf, {}};
    }
  }
}

}  // namespace qv::host
