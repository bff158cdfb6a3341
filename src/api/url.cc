#include "api/url.h"

#include <cctype>

#include "base/format.h"

namespace qv::api {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes %XX escapes; `bad` receives the first invalid escape.
bool unescape(std::string_view in, std::string& out, std::string& bad) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) {
      bad = std::string(in.substr(i, 3));
      return false;
    }
    const int hi = hexValue(in[i + 1]);
    const int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) {
      bad = std::string(in.substr(i, 3));
      return false;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// The text with the password of its user information replaced, for error texts.
std::string redactText(std::string_view text) {
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  const std::size_t auth_start = scheme_end + 3;
  std::size_t auth_end = text.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = text.size();
  const std::size_t at = text.rfind('@', auth_end == 0 ? 0 : auth_end - 1);
  if (at == std::string_view::npos || at < auth_start) return std::string(text);
  const std::size_t colon = text.find(':', auth_start);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + "xxxxx" + std::string(text.substr(at));
}

Error parseError(std::string_view text, const std::string& reason) {
  return Errorf("parse %q: %s", redactText(text), reason);
}

bool validPortText(std::string_view port) {  // ":" followed by digits, or empty
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string Url::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    const std::size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  const std::size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string Url::Port() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    const std::size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    h = h.substr(close + 1);
    return h.size() > 1 && h[0] == ':' ? std::string(h.substr(1)) : "";
  }
  const std::size_t colon = h.rfind(':');
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

std::string Url::Redacted() const {
  std::string out = Scheme + "://";
  if (User) {
    out += *User;
    if (Password) out += ":xxxxx";
    out += "@";
  }
  out += Host + Path;
  if (!RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

std::string RedactUserInfo(std::string_view text) {
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  const std::size_t auth_start = scheme_end + 3;
  std::size_t auth_end = text.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = text.size();
  const std::size_t at = text.substr(0, auth_end).rfind('@');
  if (at == std::string_view::npos || at < auth_start) return std::string(text);
  const bool password = text.substr(auth_start, at - auth_start).find(':') != std::string_view::npos;
  return std::string(text.substr(0, auth_start)) + (password ? "xxxxx:xxxxx" : "xxxxx") +
         std::string(text.substr(at));
}

Result<Url> ParseURL(std::string_view text) {
  Result<Url> r;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      r.err = parseError(text, "net/url: invalid control character in URL");
      return r;
    }
  }
  std::string_view rest = text.substr(0, text.find('#'));
  // The scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) {
        r.err = parseError(text, "missing protocol scheme");
        return r;
      }
      for (char s : rest.substr(0, i)) r.value.Scheme.push_back(static_cast<char>(std::tolower(s)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    r.value.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) != "//" || rest.substr(0, 3) == "///") {
    if (r.value.Scheme.empty() && rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      r.err = parseError(text, "first path segment in URL cannot contain colon");
      return r;
    }
    // "scheme:opaque" or a bare path: no host.
    r.value.Path = std::string(rest);
    return r;
  }
  rest = rest.substr(2);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string bad;
    if (!unescape(rest.substr(slash), r.value.Path, bad)) {
      r.err = parseError(text, Sprintf("invalid URL escape %q", bad));
      return r;
    }
  }
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::string user;
    std::string bad;
    const std::size_t colon = info.find(':');
    if (!unescape(info.substr(0, colon), user, bad)) {
      r.err = parseError(text, Sprintf("invalid URL escape %q", bad));
      return r;
    }
    r.value.User = user;
    if (colon != std::string_view::npos) {
      std::string password;
      if (!unescape(info.substr(colon + 1), password, bad)) {
        r.err = parseError(text, "invalid userinfo");
        return r;
      }
      r.value.Password = password;
    }
  }
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      r.err = parseError(text, "missing ']' in host");
      return r;
    }
    port = authority.substr(close + 1);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    port = authority.substr(colon);
  }
  if (!validPortText(port)) {
    r.err = parseError(text, Sprintf("invalid port %q after host", port));
    return r;
  }
  if (authority.find('%') != std::string_view::npos) {
    r.err = parseError(text, Sprintf("invalid URL escape %q", authority.substr(authority.find('%'), 3)));
    return r;
  }
  r.value.Host = std::string(authority);
  return r;
}

Error SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  auto fail = [&](const char* why) { return Errorf("address %s: %s", addr, why); };
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  if (!addr.empty() && addr[0] == '[') {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 != colon)
      return fail(close + 1 == addr.size() ? "missing port in address" : "too many colons in address");
    host = std::string(addr.substr(1, close - 1));
  } else {
    host = std::string(addr.substr(0, colon));
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  port = std::string(addr.substr(colon + 1));
  return {};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace qv::api
