/*
 * A SOCKS5 client dialer. Dial first opens a connection to the proxy through the forward dialer,
 * then runs method negotiation, the optional username/password exchange and a CONNECT request over
 * it, in that fixed order. Each step is a write followed by a full read under the context's
 * deadline. On success the same connection, now relaying to the destination, is returned; any
 * failure returns a Result carrying an error that names the step and the proxy address.
 */
#include "api/socks5.h"

#include <array>
#include <cstdlib>
#include <vector>

namespace qv::api {
namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kMethodNone = 0;
constexpr std::uint8_t kMethodPassword = 2;
constexpr std::uint8_t kNoAcceptableMethod = 255;
constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kAddrIPv4 = 1;
constexpr std::uint8_t kAddrDomain = 3;
constexpr std::uint8_t kAddrIPv6 = 4;

// Texts for CONNECT reply codes, indexed by the reply byte; index 0 is success and never shown,
// and codes of 9 and above fall back to "unknown error" in Dial.
constexpr std::array<const char*, 9> kReplyReasons = {
    "",
    "general failure",
    "connection forbidden",
    "network unreachable",
    "host unreachable",
    "connection refused",
    "TTL expired",
    "command not supported",
    "address type not supported",
};

// Builds a Result that holds only an error next to a default-constructed Conn.
Result<Conn> failure(Error err) {
  Result<Conn> r;
  r.err = std::move(err);
  return r;
}

}  // namespace

Socks5::Socks5(std::string addr, std::optional<Auth> auth, std::shared_ptr<Dialer> forward)
    : addr_(std::move(addr)), forward_(std::move(forward)) {
  // Without auth both credentials stay empty, which makes Dial offer only the no-authentication
  // method.
  if (auth) {
    user_ = std::move(auth->User);
    password_ = std::move(auth->Password);
  }
}

Result<Conn> Socks5::Dial(const DialContext* ctx, std::string_view network, std::string_view addr) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return failure(
        Error::New("proxy: no support for SOCKS5 proxy connections of type " + std::string(network)));
  }
  // The proxy is always dialed over "tcp", whatever variant the caller asked for; an error from
  // this dial is returned unchanged.
  Result<Conn> proxied = forward_->Dial(ctx, network_, addr_);
  if (proxied.err) return proxied;
  Conn& conn = proxied.value;  // closed by its destructor on every failure below
  // A null context gives every read and write an empty deadline.
  const std::optional<SteadyTime> deadline =
      ctx == nullptr ? std::nullopt : std::optional<SteadyTime>(ctx->deadline);
  auto io = [&](const char* what, const Error& err) {
    return failure(Error::New(std::string(what) + addr_ + ": " + err.Message()));
  };
  auto protocol = [&](const std::string& ending) {
    return failure(Error::New("proxy: SOCKS5 proxy at " + addr_ + ending));
  };

  std::string host;
  std::string port_text;
  if (Error err = SplitHostPort(addr, host, port_text)) return failure(err);
  char* end = nullptr;
  // strtol runs only on non-empty text, and end must reach the terminator, so "80x" is rejected
  // while "080" parses as 80.
  const long port = port_text.empty() ? -1 : std::strtol(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0') {
    return failure(Error::New("proxy: failed to parse port number: " + port_text));
  }
  // Zero and anything above 65535 are refused, e.g. "70000".
  if (port < 1 || port > 0xffff) return failure(Error::New("proxy: port number out of range: " + port_text));

  std::vector<std::uint8_t> buf;
  // Both lengths must fit the one-byte length fields of the password exchange; otherwise only the
  // no-authentication method is offered.
  const bool offer_password = !user_.empty() && user_.size() <= 255 && password_.size() <= 255;
  if (offer_password) {
    buf = {kVersion, 2, kMethodNone, kMethodPassword};
  } else {
    buf = {kVersion, 1, kMethodNone};
  }
  if (Error err = conn.Write(buf, deadline))
    return io("proxy: failed to write greeting to SOCKS5 proxy at ", err);
  // Holds the 2-byte greeting and authentication replies, then the 4-byte head of the CONNECT
  // reply: version, status, reserved byte, address type.
  std::array<std::uint8_t, 4> reply{};
  if (Error err = conn.ReadFull(std::span(reply).first(2), deadline)) {
    return io("proxy: failed to read greeting from SOCKS5 proxy at ", err);
  }
  if (reply[0] != kVersion) return protocol(" has unexpected version " + std::to_string(reply[0]));
  if (reply[1] == kNoAcceptableMethod) return protocol(" requires authentication");

  // Any other selected method goes straight on to the CONNECT request.
  if (reply[1] == kMethodPassword) {
    // Exchange version 1, then the length-prefixed user name and password.
    buf = {1, static_cast<std::uint8_t>(user_.size())};
    buf.insert(buf.end(), user_.begin(), user_.end());
    buf.push_back(static_cast<std::uint8_t>(password_.size()));
    buf.insert(buf.end(), password_.begin(), password_.end());
    if (Error err = conn.Write(buf, deadline)) {
      return io("proxy: failed to write authentication request to SOCKS5 proxy at ", err);
    }
    if (Error err = conn.ReadFull(std::span(reply).first(2), deadline)) {
      return io("proxy: failed to read authentication reply from SOCKS5 proxy at ", err);
    }
    // Only the status byte is checked: 0 is success, anything else fails the dial.
    if (reply[1] != 0) return protocol(" rejected username/password");
  }

  // CONNECT with reserved byte 0, then the destination: literal IPs go as 4 or 16 raw bytes,
  // anything else as a length-prefixed name for the proxy to resolve.
  buf = {kVersion, kConnect, 0};
  if (std::vector<unsigned char> ip = ParseIP(host); ip.size() == 4) {
    buf.push_back(kAddrIPv4);
    buf.insert(buf.end(), ip.begin(), ip.end());
  } else if (ip.size() == 16) {
    buf.push_back(kAddrIPv6);
    buf.insert(buf.end(), ip.begin(), ip.end());
  } else {
    if (host.size() > 255) return failure(Error::New("proxy: destination hostname too long: " + host));
    buf.push_back(kAddrDomain);
    buf.push_back(static_cast<std::uint8_t>(host.size()));
    buf.insert(buf.end(), host.begin(), host.end());
  }
  // Port in network byte order, e.g. 443 is sent as 0x01 0xBB.
  buf.push_back(static_cast<std::uint8_t>(port >> 8));
  buf.push_back(static_cast<std::uint8_t>(port & 0xff));
  if (Error err = conn.Write(buf, deadline)) {
    return io("proxy: failed to write connect request to SOCKS5 proxy at ", err);
  }
  // Reads the fixed head; the length of the bound address that follows depends on the type byte in
  // reply[3].
  if (Error err = conn.ReadFull(reply, deadline)) {
    return io("proxy: failed to read connect reply from SOCKS5 proxy at ", err);
  }
  if (reply[1] != 0) {
    // E.g. status 5 gives "failed to connect: connection refused".
    const char* reason = reply[1] < kReplyReasons.size() ? kReplyReasons[reply[1]] : "unknown error";
    return protocol(std::string(" failed to connect: ") + reason);
  }

  // The bound address and port are read only to drain them, so the caller's first read starts at
  // destination data; their values are not used.
  std::size_t discard = 0;
  switch (reply[3]) {
    case kAddrIPv4:
      discard = 4;
      break;
    case kAddrIPv6:
      discard = 16;
      break;
    case kAddrDomain: {
      std::array<std::uint8_t, 1> len{};
      if (Error err = conn.ReadFull(len, deadline)) {
        return io("proxy: failed to read domain length from SOCKS5 proxy at ", err);
      }
      discard = len[0];
      break;
    }
    default:
      return failure(Error::New("proxy: got unknown address type " + std::to_string(reply[3]) +
                                " from SOCKS5 proxy at " + addr_));
  }
  std::vector<std::uint8_t> bound(discard);
  if (Error err = conn.ReadFull(bound, deadline)) {
    return io("proxy: failed to read address from SOCKS5 proxy at ", err);
  }
  std::array<std::uint8_t, 2> bound_port{};
  if (Error err = conn.ReadFull(bound_port, deadline)) {
    return io("proxy: failed to read port from SOCKS5 proxy at ", err);
  }
  return proxied;
}

}  // namespace qv::api
