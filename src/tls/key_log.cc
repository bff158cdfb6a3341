#include "tls/key_log.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/format.h"
#include "log/log.h"

namespace qv::tls {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal text into `out`; false unless it is exactly 2 * out.size() digits.
bool unhex(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hexDigit(text[2 * i]);
    const int lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

struct Label {
  std::string_view name;
  Secrets::Kind kind;
};
constexpr Label kLabels[] = {
    {"CLIENT_RANDOM", Secrets::kMaster},
    {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", Secrets::kClientHandshake},
    {"SERVER_HANDSHAKE_TRAFFIC_SECRET", Secrets::kServerHandshake},
    {"CLIENT_TRAFFIC_SECRET_0", Secrets::kClientTraffic0},
    {"SERVER_TRAFFIC_SECRET_0", Secrets::kServerTraffic0},
};
// Labels of the format that this reader has no use for.
constexpr std::string_view kSkipped[] = {"EXPORTER_SECRET", "CLIENT_EARLY_TRAFFIC_SECRET",
                                         "EARLY_EXPORTER_SECRET", "RSA"};

Error permissionError(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return Error::New(Sprintf("tls-keylog %q is not a regular file", path));
  if (st.st_mode & S_IROTH) {
    return Error::New(
        Sprintf("tls-keylog %q is readable by every user: a key log holds session secrets; make it private "
                "(chmod 600 %q) and start again",
                path, path));
  }
  return {};
}

}  // namespace

void Secrets::Wipe() {
  OPENSSL_cleanse(value.data(), sizeof value);
  len = {};
  present = 0;
}

Result<std::shared_ptr<KeyLog>> KeyLog::Open(const std::string& path, std::shared_ptr<TlsCounters> counters,
                                             std::size_t maxConnections) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (Error err = permissionError(path, st); !err.IsNil()) return {nullptr, err};
    if (st.st_mode & S_IRGRP) {
      log::Warnf("tls-keylog %q is readable by its group: a key log holds session secrets (chmod 600 %q)",
                 path, path);
    }
  } else if (errno != ENOENT) {
    return {nullptr, Error::New(Sprintf("tls-keylog %q: %s", path, std::strerror(errno)))};
  }
  auto k = std::shared_ptr<KeyLog>(
      new KeyLog(path, std::move(counters), std::max<std::size_t>(maxConnections, 1)));
  if (k->slots_ == nullptr)
    return {nullptr, Error::New(Sprintf("tls-keylog %q: no memory for %d secrets", path, k->max_))};
  return {k, {}};
}

KeyLog::KeyLog(std::string path, std::shared_ptr<TlsCounters> counters, std::size_t maxConnections)
    : path_(std::move(path)), counters_(std::move(counters)), max_(maxConnections) {
  slotsBytes_ = max_ * sizeof(Secrets);
  void* p = ::mmap(nullptr, slotsBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  // Secrets stay out of core files.
  ::madvise(p, slotsBytes_, MADV_DONTDUMP);
  slots_ = static_cast<Secrets*>(p);
  partial_.reserve(1024);  // never reallocated: no stray copy of a line is left behind
  free_.reserve(max_);
  for (std::size_t i = max_; i > 0; --i) free_.push_back(static_cast<std::uint32_t>(i - 1));
}

KeyLog::~KeyLog() {
  if (slots_ == nullptr) return;
  OPENSSL_cleanse(slots_, slotsBytes_);
  ::munmap(slots_, slotsBytes_);
  OPENSSL_cleanse(partial_.data(), partial_.size());
}

std::size_t KeyLog::Size() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

bool KeyLog::Find(const Random& clientRandom, std::uint8_t need, Secrets& out) {
  const std::string key(clientRandom.begin(), clientRandom.end());
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end() || (slots_[it->second].present & need) != need) {
    refresh();
    it = index_.find(key);
  }
  if (it == index_.end()) return false;
  out = slots_[it->second];
  return true;
}

void KeyLog::Forget(const Random& clientRandom) {
  std::lock_guard lock(mu_);
  auto it = index_.find(std::string(clientRandom.begin(), clientRandom.end()));
  if (it == index_.end()) return;
  release(it->second);
  index_.erase(it);
  counters_->keylogSecrets.store(index_.size(), std::memory_order_relaxed);
}

void KeyLog::release(std::uint32_t slot) {
  slots_[slot].Wipe();
  free_.push_back(slot);
}

std::uint32_t KeyLog::slotFor(const std::string& random) {
  if (auto it = index_.find(random); it != index_.end()) return it->second;
  while (free_.empty()) {
    // The cap: the oldest connection's secrets go (entries already forgotten are skipped).
    const std::string oldest = std::move(order_.front());
    order_.pop_front();
    if (auto it = index_.find(oldest); it != index_.end()) {
      release(it->second);
      index_.erase(it);
      counters_->Add(counters_->keylogEvicted);
    }
  }
  const std::uint32_t slot = free_.back();
  free_.pop_back();
  index_.emplace(random, slot);
  order_.push_back(random);
  if (order_.size() > 2 * max_) {
    // Forgotten entries pile up in the order when the cap is never reached: drop them.
    std::deque<std::string> live;
    for (std::string& r : order_) {
      if (index_.contains(r)) live.push_back(std::move(r));
    }
    order_.swap(live);
  }
  return slot;
}

void KeyLog::parseLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return;
  const std::size_t a = line.find(' ');
  const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
  if (b == std::string_view::npos) {
    counters_->Add(counters_->keylogBadLines);
    return;
  }
  const std::string_view label = line.substr(0, a);
  const std::string_view randomHex = line.substr(a + 1, b - a - 1);
  const std::string_view secretHex = line.substr(b + 1);
  const Label* known = nullptr;
  for (const Label& l : kLabels) {
    if (l.name == label) known = &l;
  }
  if (known == nullptr) {
    bool skipped = false;
    for (std::string_view s : kSkipped) skipped |= s == label;
    if (!skipped) counters_->Add(counters_->keylogBadLines);
    return;
  }
  Random random;
  std::uint8_t secret[48];
  const std::size_t len = secretHex.size() / 2;
  if (!unhex(randomHex, random) || (len != 32 && len != 48) ||
      (known->kind == Secrets::kMaster && len != 48) || !unhex(secretHex, std::span(secret, len))) {
    counters_->Add(counters_->keylogBadLines);
    return;
  }
  Secrets& s = slots_[slotFor(std::string(random.begin(), random.end()))];
  std::memcpy(s.value[known->kind].data(), secret, len);
  s.len[known->kind] = static_cast<std::uint8_t>(len);
  s.present |= static_cast<std::uint8_t>(1u << known->kind);
  OPENSSL_cleanse(secret, sizeof secret);
  counters_->keylogSecrets.store(index_.size(), std::memory_order_relaxed);
}

void KeyLog::refresh() {
  // Lookups miss for every record of a connection whose secret is late: a file that has not changed
  // since it was read to its end costs one stat.
  struct stat now {};
  if (::stat(path_.c_str(), &now) == 0 && now.st_ino == seenIno_ &&
      static_cast<std::uint64_t>(now.st_size) == offset_ && now.st_mode == seenMode_) {
    return;
  }
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !permissionError(path_, st).IsNil()) {
    if (!warnedOpen_) {
      log::Warnf("tls-keylog %q is not read: %s", path_, permissionError(path_, st).Message());
      warnedOpen_ = true;
    }
    ::close(fd);
    return;
  }
  warnedOpen_ = false;
  if (st.st_ino != seenIno_ || static_cast<std::uint64_t>(st.st_size) < offset_) {
    // Replaced or truncated: read from the start.
    offset_ = 0;
    OPENSSL_cleanse(partial_.data(), partial_.size());
    partial_.clear();
  }
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(offset_));
    if (n <= 0) break;
    offset_ += static_cast<std::uint64_t>(n);
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    for (std::size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n')) {
      if (partial_.empty()) {
        parseLine(chunk.substr(0, nl));
      } else {
        partial_.append(chunk.substr(0, nl));
        parseLine(partial_);
        OPENSSL_cleanse(partial_.data(), partial_.size());
        partial_.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    // A line longer than any valid one is garbage: dropped rather than kept growing.
    if (partial_.size() + chunk.size() <= 512) {
      partial_.append(chunk);
    } else {
      OPENSSL_cleanse(partial_.data(), partial_.size());
      partial_.clear();
    }
  }
  OPENSSL_cleanse(buf, sizeof buf);
  seenIno_ = st.st_ino;
  seenMode_ = st.st_mode;
  ::close(fd);
}

}  // namespace qv::tls
