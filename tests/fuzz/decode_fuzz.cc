// libFuzzer target for the frame decoder. The first input byte picks the link type, the second how
// the record header's lengths relate to the captured bytes; the rest is the frame. The captured bytes
// sit in a buffer of exactly their size, so any read past them is an AddressSanitizer report.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "capture/tcp_packet.h"

namespace {

constexpr int kLinkTypes[] = {qv::capture::kLinkTypeNull, qv::capture::kLinkTypeEthernet,
                              qv::capture::kLinkTypeLinuxSll, 101};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int linkType = kLinkTypes[data[0] % 4];
  const std::uint8_t mode = data[1];
  std::vector<std::uint8_t> frame(data + 2, data + size);

  pcap_pkthdr header{};
  header.caplen = static_cast<bpf_u_int32>(frame.size());
  switch (mode % 4) {
    case 0:
      header.len = header.caplen;
      break;
    case 1:
      header.len = header.caplen + 1 + mode;
      break;  // cut by the snapshot length
    case 2:
      header.len = header.caplen >= 16 ? header.caplen - 16 : 0;
      break;  // the cooked-capture case
    default:
      header.len = header.caplen - (header.caplen > 0 ? mode % 32 % (header.caplen + 1) : 0);
      break;
  }
  header.ts.tv_sec = mode;
  header.ts.tv_usec = 999999;

  qv::capture::TcpPacket p;
  const auto status = qv::capture::NewPacketAllocless(header, frame.data(), linkType, p);
  check(static_cast<int>(status) < qv::capture::kPktDecodeStatusCount);
  if (status != qv::capture::PktDecodeStatus::kOk) return 0;

  // A decoded segment lies wholly inside the captured bytes.
  check(p.HeaderLen >= 40);
  check(p.Payload.data() >= frame.data());
  check(p.Payload.data() + p.Payload.size() <= frame.data() + frame.size());
  check(p.Payload.data() - frame.data() >= p.HeaderLen);
  check(!p.Saved && !p.IsRequest);
  check(!p.GetSrc().empty() && !p.GetDst().empty());
  if (p.IsIPv4) check((p.SrcAddr1 | p.SrcAddr2 | p.SrcAddr3 | p.DstAddr1 | p.DstAddr2 | p.DstAddr3) == 0);

  qv::capture::TcpPacket saved = p;
  saved.Save();
  check(saved.Saved && saved.Payload.size() == p.Payload.size());
  check(p.Payload.empty() || std::memcmp(saved.Payload.data(), p.Payload.data(), p.Payload.size()) == 0);
  return 0;
}
