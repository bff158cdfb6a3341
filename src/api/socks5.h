#pragma once
// A SOCKS version 5 client (RFC 1928, with the username/password method of RFC 1929) for CONNECT.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/proxy.h"

namespace qv::api {

class Socks5 final : public Dialer {
 public:
  // The proxy at `addr` ("host:port"), reached through `forward`; credentials are offered when `auth` is
  // given with a user name of 1 to 255 bytes and a password of at most 255 bytes.
  Socks5(std::string addr, std::optional<Auth> auth, std::shared_ptr<Dialer> forward);

  // Connects to the proxy, negotiates and asks it to connect to `addr`; returns the connection relaying
  // to the destination. Every failure names its step and the proxy address; the connection to the
  // proxy is closed on every failure.
  Result<Conn> Dial(const DialContext* ctx, std::string_view network, std::string_view addr) override;

  const std::string& Addr() const { return addr_; }

 private:
  std::string user_;
  std::string password_;
  std::string network_ = "tcp";
  std::string addr_;
  std::shared_ptr<Dialer> forward_;
};

}  // namespace qv::api
