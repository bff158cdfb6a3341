#pragma once
// Test helpers: a scratch directory, and reading capture files back with real libpcap.

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/tcp_packet.h"

namespace qv::capture::testing {

// A fresh directory under the temporary directory, removed with everything in it at destruction.
class ScratchDir {
 public:
  ScratchDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "qv-capture-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Time stamp `sec` seconds plus `usec` microseconds after the epoch.
inline PacketTime At(std::int64_t sec, std::int64_t usec = 0) {
  return PacketTime(std::chrono::duration_cast<PacketTime::duration>(std::chrono::seconds(sec) +
                                                                     std::chrono::microseconds(usec)));
}

// One frame as libpcap delivers it from a capture file: its record header and exactly its captured
// bytes, in a buffer of that size, so that a read past them is an AddressSanitizer error.
struct ReadFrame {
  pcap_pkthdr header{};
  std::vector<std::uint8_t> bytes;
};

// Every frame of a capture file, read with libpcap; its link type through `linkType`.
inline std::vector<ReadFrame> ReadAll(const std::string& path, int* linkType = nullptr) {
  std::vector<ReadFrame> out;
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
  if (p == nullptr) {
    ADD_FAILURE() << "pcap_open_offline(" << path << "): " << errbuf;
    return out;
  }
  if (linkType != nullptr) *linkType = pcap_datalink(p);
  pcap_pkthdr* header = nullptr;
  const u_char* bytes = nullptr;
  int r;
  while ((r = pcap_next_ex(p, &header, &bytes)) == 1) {
    out.push_back({*header, std::vector<std::uint8_t>(bytes, bytes + header->caplen)});
  }
  if (r != PCAP_ERROR_BREAK) ADD_FAILURE() << "pcap_next_ex: " << r << " " << pcap_geterr(p);
  pcap_close(p);
  return out;
}

}  // namespace qv::capture::testing
