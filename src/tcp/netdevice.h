#pragma once
// Netdevice: a capture device with the server addresses its capture filter must match. A plain value;
// any thread.

#include <string>
#include <vector>

#include "base/error.h"
#include "tcp/tcp_addr.h"

namespace qv::tcp {

// The device that stands for a capture dump file; its addresses are 127.0.0.1 and ::1.
inline constexpr const char* kTestDevice = "QVtestDEV";

struct Netdevice {
  std::string Name;
  std::vector<TcpAddr> Binds;
  bool IsLoopback = false;
  Error Err;

  // "any(10.0.0.5:9200 | [2001:db8::5]:9200)", with "Error " and "IsLoopback " after the "(" when
  // those are set.
  std::string String() const;
  // The port all bound addresses share; -1 when they differ or there is none.
  int Port() const;
};

}  // namespace qv::tcp
