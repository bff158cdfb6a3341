/*
 * Formats a Netdevice and derives the single port its bound addresses share.
 */
#include "tcp/netdevice.h"

#include "tcp/bind_string.h"

namespace qv::tcp {

std::string Netdevice::String() const {
  std::string out = Name + "(";
  if (Err) out += "Error ";
  if (IsLoopback) out += "IsLoopback ";
  for (std::size_t i = 0; i < Binds.size(); ++i) {
    if (i > 0) out += " | ";
    out += BindStr(Binds[i]);
  }
  return out + ")";
}

int Netdevice::Port() const {
  if (Binds.empty()) return -1;
  for (const TcpAddr& a : Binds) {
    if (a.port != Binds.front().port) return -1;
  }
  return Binds.front().port;
}

}  // namespace qv::tcp
