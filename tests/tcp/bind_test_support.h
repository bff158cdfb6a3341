#pragma once
// Test support for the binding code: the log captured as "LEVEL message" texts, and small /proc
// trees written into a temporary directory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log/capture_output.h"
#include "log/log.h"

namespace qv::tcp::testing {

// The log at DEBUG for the life of the object; Messages() gives each line as "LEVEL message" without
// the process id and the line break.
class Logged {
 public:
  Logged() { log::SetLevel(log::LogLevel::kDebug); }

  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (std::string line : capture_.Lines()) {
      if (!line.empty() && line.back() == '\n') line.pop_back();
      const std::size_t close = line.find("] ");
      if (line.empty() || line[0] != '[' || close == std::string::npos) {
        out.push_back(line);
        continue;
      }
      std::string body = line.substr(close + 2);
      if (body.rfind("pid[", 0) == 0 && body.find("] ") != std::string::npos) body = body.substr(body.find("] ") + 2);
      out.push_back(line.substr(1, close - 1) + " " + body);
    }
    return out;
  }
  // True when some message contains `text`.
  bool Has(const std::string& text) const {
    for (const std::string& m : Messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void Clear() { capture_.Sink().Clear(); }

 private:
  log::CaptureOutput capture_;
};

// A temporary directory standing for /proc (or anything else), removed at the end.
class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/qv-bind-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& Root() const { return root_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  void File(const std::string& rel, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary) << content;
  }
  void Link(const std::string& rel, const std::string& target) const {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::filesystem::create_symlink(target, Path(rel));
  }
  void Remove(const std::string& rel) const { std::filesystem::remove_all(Path(rel)); }

 private:
  std::string root_;
};

inline constexpr const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// A socket table row with the local address as the kernel writes it ("020011AC:23F0").
inline std::string TcpRow(int sl, const std::string& local, const std::string& state, std::uint64_t inode) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "%4d: %s 00000000:0000 %s 00000000:00000000 00:00000000 00000000     0        0 %llu 1 "
                "0000000000000000 100 0 0 10 0\n",
                sl, local.c_str(), state.c_str(), static_cast<unsigned long long>(inode));
  return buf;
}

// The kernel's text of an IPv4 address and port (one little-endian word, then the port).
inline std::string Hex4(int a, int b, int c, int d, int port) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X:%04X", d, c, b, a, port);
  return buf;
}

// A container process in a tree: its own name-space file, environment, control groups, socket
// tables and descriptors.
struct FakeProcess {
  int pid = 0;
  std::string environ;  // entries separated by zero bytes
  std::string cgroup;
  std::string tcp;   // rows after the header
  std::string tcp6;  // rows after the header
  std::vector<std::string> fdTargets;

  void WriteTo(const TempTree& tree) const {
    const std::string p = std::to_string(pid);
    tree.File(p + "/ns/net", "");  // a file of its own: an inode unlike process 1's
    tree.File(p + "/environ", environ);
    tree.File(p + "/cgroup", cgroup);
    tree.File(p + "/net/tcp", std::string(kTcpHeader) + tcp);
    tree.File(p + "/net/tcp6", std::string(kTcpHeader) + tcp6);
    std::filesystem::create_directories(tree.Path(p + "/fd"));
    for (std::size_t i = 0; i < fdTargets.size(); ++i)
      tree.Link(p + "/fd/" + std::to_string(i + 3), fdTargets[i]);
  }
};

inline std::string Environ(const std::vector<std::string>& entries) {
  std::string out;
  for (const std::string& e : entries) {
    out += e;
    out += '\0';
  }
  return out;
}

}  // namespace qv::tcp::testing
