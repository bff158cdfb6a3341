#include "capture/tcp_packet_generator.h"

namespace qv::capture {

// Polls until the handle yields a record (result 1); result 0 polls again, and anything else ends
// input.
Result<TcpPacket> LibpcapTcpPacketGenerator::GetPacket() {
  for (;;) {
    Pcap::Next next = handle_->NextEx2();
    if (next.result == 1) return {std::move(next.packet), {}};
    if (next.result != 0) return {{}, EndOfInput()};
  }
}

}  // namespace qv::capture
