/*
 * Builds the libpcap filter text for one capture device from its bound addresses. It chooses
 * between a combined shared-port form and one term per address, adds client-port subsampling for
 * IPv4 and adds VLAN clauses. It also defines the error kind that marks IPv6 filter failures.
 */
#include "tcp/capture_filter.h"

#include <algorithm>
#include <cstdint>

#include "base/format.h"
#include "capture/tcp_packet.h"
#include "log/log.h"
#include "tcp/ip_addr.h"

namespace qv::tcp {

namespace {

constexpr int kMaxSubsamplingBits = 8;

// Host part only; ports are written separately in each term.
std::string hostText(const TcpAddr& a) { return IP::Of(a).String(); }

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // cannot loop.
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

}  // namespace

Result<BPFFilter> composeBPF(int vlanLevels, int vlanId, int subsamplingBits, const Netdevice& device,
                             int linkType) {
  if (device.Binds.empty() || device.Err) return {{}, Errorf("composeBPF error: %v", device)};

  // Out-of-range subsampling is clamped: -3 acts as 0 and 12 acts as 8.
  const int bits = std::clamp(subsamplingBits, 0, kMaxSubsamplingBits);
  BPFFilter out;
  out.hasIPv6 =
      std::any_of(device.Binds.begin(), device.Binds.end(), [](const TcpAddr& a) { return !a.To4(); });

  // 2^bits as a byte: 1 means every port, and 0 (eight bits) compares the whole byte without a mask.
  const auto every = static_cast<std::uint8_t>(1u << bits);
  const bool subsampling = every != 1;
  // Example: bits 3 gives every 8 and mask "&7", so tcp[1]&7=0 keeps the client ports whose low
  // three bits are zero, one in eight.
  const std::string mask = subsampling && every != 0 ? Sprintf("&%d", every - 1) : std::string();

  std::string body;
  const int port = device.Port();
  // The combined form applies only when Port() is not negative, there are several addresses, and
  // no per-address subsampling term is needed.
  if (port >= 0 && device.Binds.size() > 1 && !subsampling) {
    std::string hosts;
    for (const TcpAddr& b : device.Binds) {
      if (!hosts.empty()) hosts += " or ";
      hosts += "dst host " + hostText(b);
    }
    body = Sprintf("(dst port %d and (%s)) or (src port %d and (%s))", port, hosts, port,
                   replaceAll(hosts, "dst", "src"));
  } else {
    for (const TcpAddr& b : device.Binds) {
      if (!body.empty()) body += " or ";
      const std::string host = hostText(b);
      // IPv6 addresses never get the subsampling term.
      if (!b.To4() || !subsampling) {
        body += Sprintf("(dst host %s and dst port %d) or (src host %s and src port %d)", host, b.port, host,
                        b.port);
      } else {
        // tcp[1] is the low byte of the client's port in requests, tcp[3] in responses.
        body += Sprintf(
            "(dst host %s and dst port %d and tcp[1]%s=0) or (src host %s and src port %d and tcp[3]%s=0)",
            host, b.port, mask, host, b.port, mask);
      }
    }
  }
  out.text = (out.hasIPv6 ? "tcp and (" : "ip proto \\tcp and (") + body + ")";

  if (vlanLevels > 0) {
    if (linkType == capture::kLinkTypeEthernet) {
      const std::string g = "(" + out.text + ")";
      std::string filter = g;
      for (int level = 0; level < vlanLevels; ++level) {
        // Only the first tag level is matched against vlanId; deeper levels accept any tag.
        if (level == 0 && vlanId != 0) {
          filter += Sprintf(" or ((vlan %d) and %s)", vlanId, g);
        } else {
          filter += " or (vlan and " + g + ")";
        }
      }
      out.text = std::move(filter);
    } else {
      log::Println("Cannot support VLAN in", device.Name, "due to DLT:", linkType, "!= DLT_EN10MB");
    }
  }
  return {std::move(out), {}};
}

const Error& IPv6issue() {
  static const Error kind = Error::New("IPv6 issue");
  return kind;
}

Error ErrorIPv6issue(const Error& wrapped) {
  if (!wrapped) return {};
  return Error::Wrap(IPv6issue(), wrapped.Message());
}

}  // namespace qv::tcp
