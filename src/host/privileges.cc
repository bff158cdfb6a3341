/*
 * Answers privilege questions from the effective user id and, for packet capture, from the
 * hexadecimal effective capability mask in a status file; it also reads the first line of the
 * kernel release file.
 */
#include "host/privileges.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

namespace qv::host {
namespace {

constexpr int kCapNetRaw = 13;

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal text to bytes, most significant first; nothing for an odd length or a non-hex digit.
std::optional<std::vector<std::uint8_t>> DecodeHex(std::string_view s) {
  // Each byte needs two digits, and the odd-length check comes before the loop so that reading s[i
  // + 1] stays inside the text.
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

bool HasPrivileges(Privilege privilege, uid_t euid, const std::string& status_path) {
  if (privilege == Privilege::kNone) return true;
  if (euid == 0) return true;
  // kSuperUser is granted only to root, which has already returned true above.
  if (privilege != Privilege::kPacketCapture) return false;
  std::ifstream in(status_path);
  if (!in) return false;
  constexpr std::string_view kKey = "CapEff:";
  std::string line;
  while (std::getline(in, line)) {
    // Only lines that start with "CapEff:" are considered, and the first one that decodes decides
    // the answer.
    if (line.compare(0, kKey.size(), kKey) != 0) continue;
    auto mask = DecodeHex(Trim(std::string_view(line).substr(kKey.size())));
    if (!mask) continue;
    // The mask is written most significant byte first, so bit 13 sits in byte 13 / 8 = 1 counted
    // from the end (index size - 2), at bit 13 % 8 = 5. For example, "0000000000002000" ends in
    // the bytes 0x20 0x00, and 0x20 >> 5 & 1 is 1.
    const std::size_t byte_from_end = kCapNetRaw / 8 + 1;
    // A mask too short to hold the bit does not grant it.
    if (mask->size() < byte_from_end) return false;
    return ((*mask)[mask->size() - byte_from_end] >> (kCapNetRaw % 8) & 1) != 0;
  }
  return false;
}

bool CurrentProcessHasPrivileges(Privilege privilege) {
  return HasPrivileges(privilege, ::geteuid(), "/proc/" + std::to_string(::getpid()) + "/status");
}

Result<std::string> GetOsRelease(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", Error::New("open " + path + ": " + std::strerror(errno))};
  std::string content;
  char buf[256];
  // Reading stops once a line feed has arrived or at end of file, and a read interrupted by a
  // signal is retried.
  while (content.find('\n') == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return {"", Error::New("read " + path + ": " + std::strerror(err))};
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // When there is no line feed, find gives npos and the whole content is returned.
  return {content.substr(0, content.find('\n')), {}};
}

}  // namespace qv::host
