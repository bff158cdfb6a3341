/*
 * Reads the /proc tree under a given root: process ids, network name-space inodes, the TCP socket
 * tables, descriptor link targets and a process's container name. GetListeningSockets combines two
 * of these. It keeps the listening rows of net/tcp and net/tcp6, walks the process's fd links,
 * matches their socket inodes against those rows and parses the local address of each single
 * match. ContainerName tries the environment's HOSTNAME, then the docker and lxc lines of the
 * cgroup file, collecting the reason each attempt failed. File sizes and line lengths are bounded,
 * and failures are skipped or logged unless quiet is set.
 */
#include "tcp/proc_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "log/log.h"
#include "tcp/bind_string.h"
#include "tcp/ip_addr.h"
#include "tcp/text_fields.h"

namespace qv::tcp {

namespace {

// Hostile files (a huge environ) must not take the memory of the agent.
constexpr std::size_t kMaxSmallFile = 4 << 20;

// Lower-cases only the first letter of strerror's text; for example, "No such file or directory"
// becomes "no such file or directory".
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Owns one descriptor and closes it when the scope ends; -1, as left by a failed open, means none.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole of a small file; the error names the operation and the path.
Result<std::string> readSmallFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return {{}, Error::New("open " + path + ": " + errnoText(errno))};
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    // Interrupted reads are retried; any other error gives the path and the error text.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, Error::New("read " + path + ": " + errnoText(errno))};
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The limit is checked after each append, so reading stops at the first chunk that takes the
    // total past 4 MiB.
    if (out.size() > kMaxSmallFile) return {{}, Error::New("read " + path + ": file too large")};
  }
  return {std::move(out), {}};
}

// Lines of a file through one fixed buffer, without their line break. A line that does not fit the
// buffer ends the reading with an error.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buf_(std::make_unique<char[]>(kSocketTableBuffer)) {}

  // Returns complete lines from the buffer first; when none is left, it moves the partial line to
  // the front and reads more. After end of file or an error, the remaining unterminated bytes come
  // out as one line, and false follows once nothing is left. The view points into buf_ and is
  // valid only until the next call.
  bool Next(std::string_view& line) {
    for (;;) {
      if (const void* nl = std::memchr(buf_.get() + start_, '\n', end_ - start_)) {
        const std::size_t at = static_cast<const char*>(nl) - buf_.get();
        line = std::string_view(buf_.get() + start_, at - start_);
        start_ = at + 1;
        return true;
      }
      if (eof_ || err_) {
        if (start_ == end_) return false;
        line = std::string_view(buf_.get() + start_, end_ - start_);
        start_ = end_;
        return true;
      }
      if (start_ > 0) {
        std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      // The buffer is full with no line break in it, so the line is longer than
      // kSocketTableBuffer.
      if (end_ == kSocketTableBuffer) {
        err_ = Error::New("line longer than " + std::to_string(kSocketTableBuffer) + " bytes");
        start_ = end_ = 0;  // the partial line is dropped, not parsed
        return false;
      }
      const ssize_t n = ::read(fd_, buf_.get() + end_, kSocketTableBuffer - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err_ = Error::New(errnoText(errno));
      } else if (n == 0) {
        eof_ = true;
      } else {
        end_ += static_cast<std::size_t>(n);
      }
    }
  }
  const Error& Err() const { return err_; }

 private:
  int fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  Error err_;
};

// True also for no fields, so a blank line counts as all zero.
bool allZero(const std::vector<std::string_view>& fields) {
  return std::all_of(fields.begin(), fields.end(), [](std::string_view f) { return f == "0"; });
}

// Odd lengths and non-hex characters give nothing, and the empty string gives no bytes; "0A1B"
// gives {0x0a, 0x1b}.
std::optional<std::vector<std::uint8_t>> decodeHex(std::string_view s) {
  if (s.size() % 2 != 0 || (!s.empty() && !IsHexDigits(s))) return std::nullopt;
  std::vector<std::uint8_t> out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(s.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

// "socket:[N]" at the start of a link target gives N (the pattern ^socket:\[(\d+)\]).
std::optional<std::string_view> socketInode(std::string_view target) {
  // Example: "socket:[12345]" gives "12345", while "socket:[]", "socket:[12" and "pipe:[7]" give
  // nothing. The digits may be followed only by ']', and anything after it is ignored.
  constexpr std::string_view kPrefix = "socket:[";
  if (target.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = target.substr(kPrefix.size());
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  if (n == 0 || n >= rest.size() || rest[n] != ']') return std::nullopt;
  return rest.substr(0, n);
}

bool positiveDecimal(std::string_view s) {
  // At most 18 digits, so v stays below 10^18 and fits in 64 bits; "0" and "000" are not positive.
  if (s.empty() || s.size() > 18) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v > 0;
}

// The rest of the line of `marker` in a control-group file, checked as "<N><marker><rest>\n"; the
// reason is appended to `why` when the line is not there or malformed.
std::optional<std::string_view> cgroupLine(std::string_view cg, std::string_view marker,
                                           std::string_view kind, std::string& why) {
  // Only the first occurrence of marker is examined; at 0 there is no room for the line number
  // before it.
  const std::size_t at = cg.find(marker);
  if (at == std::string_view::npos || at == 0) {
    why += "/" + std::string(kind) + "/ not found; ";
    return std::nullopt;
  }
  // Example "3:cpu:/\n4:devices:/docker/abc\n": the line starts after the first newline, "4" is
  // checked as the number, and "abc" is returned. Text with no newline after the rest fails.
  const std::size_t nl = cg.rfind('\n', at);
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  if (!positiveDecimal(cg.substr(line_start, at - line_start))) {
    why += std::string(kind) + " parse LN; ";
    return std::nullopt;
  }
  const std::size_t rest_start = at + marker.size();
  const std::size_t eol = cg.find('\n', rest_start);
  if (eol == std::string_view::npos) {
    why += std::string(kind) + " parse EOL; ";
    return std::nullopt;
  }
  return cg.substr(rest_start, eol - rest_start);
}

}  // namespace

std::vector<int> ProcessIds(const std::string& root) {
  std::vector<int> out;
  // A root that cannot be opened gives an empty list.
  Dir dir(opendir(root.c_str()));
  if (!dir) return out;
  while (const dirent* e = readdir(dir.get())) {
    std::string_view name = e->d_name;
    // Only names of 1 to 9 digits are taken, so stoi stays within int; "self" and other names are
    // skipped.
    if (name.empty() || name.size() > 9 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    out.push_back(std::stoi(std::string(name)));
  }
  // Sorted ascending because readdir order is unspecified.
  std::sort(out.begin(), out.end());
  return out;
}

std::uint64_t NamespaceInodeAt(const std::string& path) {
  struct stat st {};
  // stat follows the ns/net link, so the inode is that of the name space, which every process in
  // it shares. A failure or another file type gives 0, which callers treat as unknown.
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return 0;
  return st.st_ino;
}

std::uint64_t NamespaceInode(const std::string& root, int pid) {
  return NamespaceInodeAt(root + "/" + std::to_string(pid) + "/ns/net");
}

std::vector<std::vector<std::string>> ReadSocketTable(const std::string& path, bool quiet) {
  std::vector<std::vector<std::string>> rows;
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    if (!quiet) QV_DEBUGLN("Warning: unable to open", path, ":", "open " + path + ": " + errnoText(errno));
    return rows;
  }
  LineReader reader(f.fd);
  std::string_view line;
  // The first line is the column header; it is kept only for warning messages.
  if (!reader.Next(line)) return rows;
  const std::string header(line);
  for (int number = 1; reader.Next(line); ++number) {
    const std::string_view trimmed = TrimSpace(line);
    std::vector<std::string_view> fields = Fields(trimmed);
    // A row needs more than 9 fields, since GetListeningSockets reads fields 1, 3 and 9.
    if (fields.size() > 9) {
      rows.emplace_back(fields.begin(), fields.end());
      continue;
    }
    // Blank lines and short lines of zeros are skipped without a warning; every other short line
    // is logged (unless quiet) and dropped.
    if (fields.size() < 3 && allZero(fields)) continue;
    if (!quiet) {
      std::vector<std::string> copy(fields.begin(), fields.end());
      QV_WARNF("Error parsing %s line %d [%q]->%v with header [%q]: %v", path, number, std::string(trimmed),
               copy, header, reader.Err());
    }
  }
  // After a too-long line or a read error, Next returns false and the table is cut short; the rows
  // read so far are still returned.
  if (reader.Err() && !quiet) QV_WARNF("Error reading %s after %d rows: %v", path, rows.size(), reader.Err());
  return rows;
}

Result<TcpAddr> ParseSocketAddress(std::string_view text) {
  auto pieces = Split(text, ":");
  if (pieces.size() != 2)
    return {{}, Errorf("invalid socket address %q: expected HEX:HEX", std::string(text))};
  auto bytes = decodeHex(pieces[0]);
  if (!bytes) return {{}, Errorf("invalid socket address %q: address is not hexadecimal", std::string(text))};
  std::vector<std::uint8_t>& b = *bytes;
  if (b.size() != 4 && b.size() != 16) {
    return {{}, Errorf("invalid socket address %q: address of %d bytes", std::string(text), b.size())};
  }
  // The table prints each 32-bit word of the address as one number in host order; reversing every
  // group of four bytes gives network order on a little-endian host.
  for (std::size_t i = 0; i < b.size(); i += 4) std::reverse(b.begin() + i, b.begin() + i + 4);
  std::string_view port = pieces[1];  // 16-bit hexadecimal; leading zeros do not count
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  if (port.size() > 4 || !IsHexDigits(port)) {
    return {{}, Errorf("invalid socket address %q: bad port", std::string(text))};
  }
  const auto port_value = static_cast<std::uint16_t>(std::stoul(std::string(port), nullptr, 16));
  // FromBytes cannot return nothing here because the length is 4 or 16; a mapped IPv6 address
  // comes back as IPv4.
  return {IP::FromBytes(b.data(), b.size())->WithPort(port_value), {}};
}

std::vector<std::string> ListFdTargets(const std::string& dir, bool quiet) {
  std::vector<std::string> out;
  Dir d(opendir(dir.c_str()));
  if (!d) {
    if (!quiet) QV_WARNLN("Error opening", dir, ":", "open " + dir + ": " + errnoText(errno));
    return out;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Numeric descriptor order, so that results do not depend on the directory's hash order.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    // Shorter names sort first, then by text, which is numeric order for decimal names without
    // leading zeros: "9" comes before "10".
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  char buf[512];
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    // readlink does not terminate the text, so its length n is used. Entries that vanished or are
    // not links are skipped, and a target longer than the buffer is cut to 512 bytes.
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) continue;
    out.emplace_back(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::vector<TcpAddr> GetListeningSockets(const std::string& root, int pid, bool quiet) {
  const std::string base = root + "/" + std::to_string(pid);
  std::vector<std::vector<std::string>> listening;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    for (auto& row : ReadSocketTable(base + table, quiet)) {
      // Field 3 is the state, and 0A is the listening state in these tables.
      if (row[3] == "0A") listening.push_back(std::move(row));
    }
  }
  std::vector<TcpAddr> out;
  for (const std::string& target : ListFdTargets(base + "/fd", quiet)) {
    auto inode = socketInode(target);
    if (!inode) continue;
    std::vector<const std::vector<std::string>*> matching;
    for (const auto& row : listening) {
      // Field 9 is the socket inode, compared as text with the number taken from the fd link.
      if (row[9] == *inode) matching.push_back(&row);
    }
    if (matching.empty()) continue;
    const std::string n(*inode);
    if (!quiet) QV_DEBUGF("GLS pid %d has %d sockets matching inode %s", pid, matching.size(), n);
    // An inode found on several listening rows is ambiguous and skipped; field 1 of the single row
    // is the local address.
    if (matching.size() != 1) continue;
    auto addr = ParseSocketAddress((*matching[0])[1]);
    if (!addr.ok()) {
      if (!quiet) QV_DEBUGF("GLS error parsing TCP address: %v", addr.err);
      continue;
    }
    if (!quiet) QV_DEBUGF("GLS pid %d socket binding for inode %s: '%s'", pid, n, BindStr(addr.value));
    out.push_back(addr.value);
  }
  return out;
}

bool IsLocalHostName(std::string_view lowered) {
  static constexpr std::array<std::string_view, 12> kNames = {"",
                                                              "localhost",
                                                              "localhost.localdomain",
                                                              "127.0.0.1",
                                                              "localhost6",
                                                              "localhost6.localdomain6",
                                                              "ip6-localhost",
                                                              "ip6-loopback",
                                                              "ip6-localnet",
                                                              "ip6-mcastprefix",
                                                              "ip6-allnodes",
                                                              "ip6-allrouters"};
  // The input must already be lower case; the empty name counts as local.
  if (std::find(kNames.begin(), kNames.end(), lowered) != kNames.end()) return true;
  char host[256] = {};
  // The size leaves the last byte zero, so host stays terminated even if the name is cut short.
  if (::gethostname(host, sizeof host - 1) != 0) return false;
  return lowered == ToLower(TrimSpace(host));
}

Result<std::string> ContainerName(const std::string& root, int pid) {
  const std::string base = root + "/" + std::to_string(pid);
  std::string why;

  // Each failed step appends to why, so the final error lists every reason; a missing environ does
  // not stop the cgroup attempts.
  auto environ = readSmallFile(base + "/environ");
  if (!environ.ok()) {
    why += "environ not found; ";
  } else {
    bool found = false;
    // Entries are separated by NUL bytes, and only the first HOSTNAME entry is examined. It must
    // be exactly 12 hex digits: "HOSTNAME=0123456789AB" gives "HN=0123456789ab".
    for (std::string_view entry : Split(environ.value, std::string_view("\0", 1))) {
      constexpr std::string_view kKey = "HOSTNAME=";
      if (entry.substr(0, kKey.size()) != kKey) continue;
      found = true;
      const std::string_view value = TrimSpace(entry.substr(kKey.size()));
      if (value.size() == 12 && IsHexDigits(value)) return {"HN=" + ToLower(value), {}};
      why += "invalid environ.HOSTNAME " + std::string(value) + "; ";
      break;
    }
    if (!found) why += "environ.HOSTNAME not found ; ";
  }

  auto cgroup = readSmallFile(base + "/cgroup");
  if (!cgroup.ok()) return {{}, Error::New(why + "cgroup not found; ")};
  const std::string_view cg = cgroup.value;

  // A docker line needs a 64-digit hexadecimal id; its first 12 digits, lower-cased, give the same
  // HN= form as the HOSTNAME path.
  if (auto id = cgroupLine(cg, ":devices:/docker/", "docker", why)) {
    if (id->size() != 64) {
      why += "docker id expected len 64: " + std::string(*id) + "; ";
    } else if (!IsHexDigits(*id)) {
      why += "docker id invalid hex: " + std::string(*id) + "; ";
    } else {
      return {"HN=" + ToLower(id->substr(0, 12)), {}};
    }
  }

  if (auto rest = cgroupLine(cg, ":devices:/lxc/", "lxc", why)) {
    // The slash search starts at 1, so a leading slash does not end the name. Example rest
    // "web1/system.slice/x": slash is 4, the suffix starts with /system.slice/, and the result is
    // "LX=web1".
    const std::size_t slash = rest->find('/', 1);
    if (rest->empty() || slash == std::string_view::npos) {
      why += "lxc parse no '/' suffix: " + std::string(*rest) + "; ";
    } else if (rest->substr(slash).substr(0, 14) != "/system.slice/") {
      why += "lxc invalid suffix: " + std::string(*rest) + "; ";
    } else {
      const std::string_view name = TrimSpace(rest->substr(0, slash));
      // Names containing @, =, : or a comma, and names that are local host names, are refused.
      if (name.find_first_of("@=:,") != std::string_view::npos || IsLocalHostName(ToLower(name))) {
        why += "lxc invalid id: " + std::string(name) + " suffix: " + std::string(*rest) + "; ";
      } else {
        return {"LX=" + std::string(name), {}};
      }
    }
  }
  return {{}, Error::New(why)};
}

}  // namespace qv::tcp
