#pragma once
// Transport: the process-wide HTTP transport over libcurl. libcurl speaks HTTP/1.1 and TLS; every
// connection is opened by our own makers (direct, or through SOCKS5) and handed to libcurl already
// connected; HTTP proxies are libcurl's own. Idle connections are kept for reuse.
//
// Any thread may call RoundTrip; requests run on the calling thread, independently of each other.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api/net_setup.h"
#include "api/proxy.h"
#include "base/error.h"

namespace qv::api {

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // No body, bytes of known length, or a reader of unknown length (sent chunked).
  std::variant<std::monostate, std::string, std::function<Result<std::size_t>(std::span<char>)>> body;
};

struct HttpResponse {
  int status = 0;
  std::string status_text;                     // "404 Not Found"
  std::map<std::string, std::string> headers;  // names in lower case
  std::int64_t content_length = -1;            // -1: unknown (also after transparent gunzip)
  std::string body;
};

class Transport {
 public:
  enum class ProxyMode {
    kNone,       // direct
    kHttpProxy,  // `http_proxy_url` for all hosts but 169.254.*
    kEnvHttp,    // HTTP(S)_PROXY and NO_PROXY, per request
    kDialer,     // every connection through `dialer`
  };
  struct Settings {
    ProxyMode mode = ProxyMode::kNone;
    std::string http_proxy_url;
    std::shared_ptr<Dialer> dialer;  // kDialer: the SOCKS maker; else the direct one
    bool skip_verify = false;
    std::string_view ca_pem;  // trust these roots (PEM) instead of the system's when not empty
    std::string ca_file;      // else this file when not empty (tests)
    NetLimits limits;
  };

  explicit Transport(Settings settings);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and reads the answer of at most `max_body` bytes, within the limits. A failure
  // to connect, a time limit, TLS and a too long answer are errors; every HTTP status is a response.
  // When the overall limit runs out, the cancellation is logged ("Cancelling request with uri %q",
  // then "Request with uri %q successfully cancelled after %v").
  Result<HttpResponse> RoundTrip(const HttpRequest& request, std::size_t max_body);

  const Settings& settings() const { return settings_; }
  // Idle connections kept now.
  std::size_t IdleConnections() const;

 private:
  struct Slot;
  std::unique_ptr<Slot> takeSlot();
  void putSlot(std::unique_ptr<Slot> slot);

  const Settings settings_;
  mutable std::mutex mu_;                    // guards idle_
  std::vector<std::unique_ptr<Slot>> idle_;  // most recently used last
};

// The process-wide transport (before NetSetup: direct, HTTP proxies from the environment).
std::shared_ptr<Transport> DefaultTransport();
void SetDefaultTransport(std::shared_ptr<Transport> transport);

}  // namespace qv::api
