#pragma once
// The small URL reader the proxy settings need: scheme://[user[:password]@]host[:port][/path][?query].

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::api {

struct Url {
  std::string Scheme;                   // lower case
  std::optional<std::string> User;      // present when the URL has user information
  std::optional<std::string> Password;  // present when the user information has a ":"
  std::string Host;                     // host or host:port as written ("[::1]:80" keeps its brackets)
  std::string Path;
  std::string RawQuery;

  // The host without port and brackets.
  std::string Hostname() const;
  // The port text after the host, empty when none.
  std::string Port() const;
  // The URL as text with the password replaced by "xxxxx".
  std::string Redacted() const;
};

// `text` with the user information of its authority (name and password) replaced by "xxxxx", for logs
// and reports: "https://u:p@host/x" gives "https://xxxxx:xxxxx@host/x". Text without user information
// is returned as it is, whether or not it parses as a URL.
std::string RedactUserInfo(std::string_view text);

// Parses an absolute URL or "scheme:opaque". Errors read `parse "<text>": <reason>` with any password in
// the text replaced by "xxxxx".
Result<Url> ParseURL(std::string_view text);

// The host and port of "host:port" or "[v6]:port". Errors: "missing port in address",
// "too many colons in address", each as "address <addr>: <reason>".
Error SplitHostPort(std::string_view addr, std::string& host, std::string& port);
// "host:port", with brackets around an IPv6 host.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace qv::api
