#include "http/http_head.h"

#include <array>

namespace qv::http {

namespace {

struct MethodName {
  std::string_view name;
  HttpMethod method;
};

constexpr std::array<MethodName, 7> kMethods = {{
    {"GET", HttpMethod::kGet},
    {"POST", HttpMethod::kPost},
    {"PUT", HttpMethod::kPut},
    {"DELETE", HttpMethod::kDelete},
    {"HEAD", HttpMethod::kHead},
    {"PATCH", HttpMethod::kPatch},
    {"OPTIONS", HttpMethod::kOptions},
}};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The characters of a token (field names): letters, digits and !#$%&'*+-.^_`|~.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool isTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

// The next line of `rest` without its line end; `rest` moves past it. False at the end of the text.
bool nextLine(std::string_view& rest, std::string_view& line) {
  if (rest.empty()) return false;
  std::size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) {
    line = rest;
    rest = {};
  } else {
    line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

bool parseVersion(std::string_view v, bool& http10) {
  if (v == "HTTP/1.1") {
    http10 = false;
    return true;
  }
  if (v == "HTTP/1.0") {
    http10 = true;
    return true;
  }
  return false;
}

// Whether a comma-separated header value holds `token` (case-insensitive).
bool listHas(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = trim(value.substr(0, comma));
    if (equalsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The last item of a comma-separated list.
std::string_view lastItem(std::string_view value) {
  std::size_t comma = value.rfind(',');
  return trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
}

bool parseLength(std::string_view v, std::uint64_t& out) {
  if (v.empty() || v.size() > 18) return false;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = n;
  return true;
}

// Header field lines after the first line. False on a malformed line or length.
bool parseFields(std::string_view rest, HttpHead& out) {
  std::string_view line;
  while (nextLine(rest, line)) {
    if (line.empty()) break;                                    // the blank line that ends the head
    if (line.front() == ' ' || line.front() == '\t') continue;  // obsolete folding: a value goes on
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!isTokenChar(c)) return false;
    }
    std::string_view value = trim(line.substr(colon + 1));
    switch (lower(name.front())) {
      case 'a':
        if (equalsIgnoreCase(name, "authorization")) out.authorization = value;
        break;
      case 'c':
        if (equalsIgnoreCase(name, "content-length")) {
          std::uint64_t n = 0;
          if (!parseLength(value, n)) return false;
          if (out.hasContentLength && n != out.contentLength) return false;
          out.hasContentLength = true;
          out.contentLength = n;
        } else if (equalsIgnoreCase(name, "content-encoding")) {
          if (value.empty() || equalsIgnoreCase(value, "identity")) {
            out.coding = ContentCoding::kIdentity;
          } else if (equalsIgnoreCase(value, "gzip") || equalsIgnoreCase(value, "x-gzip")) {
            out.coding = ContentCoding::kGzip;
          } else if (equalsIgnoreCase(value, "deflate")) {
            out.coding = ContentCoding::kDeflate;
          } else {
            out.coding = ContentCoding::kOther;
          }
        } else if (equalsIgnoreCase(name, "connection")) {
          if (listHas(value, "close")) out.connectionClose = true;
        }
        break;
      case 't':
        if (equalsIgnoreCase(name, "transfer-encoding")) {
          out.chunked = equalsIgnoreCase(lastItem(value), "chunked");
          out.otherTransferCoding = !out.chunked;
        }
        break;
      case 'u':
        if (equalsIgnoreCase(name, "user-agent")) out.userAgent = value;
        break;
      case 'x':
        if (equalsIgnoreCase(name, "x-opaque-id")) out.opaqueId = value;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::size_t FindHeadEnd(std::string_view data, std::size_t from) {
  for (std::size_t i = data.find('\n', from); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    // A line end followed by an empty line: "\n\n" or "\n\r\n".
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

bool LooksLikeRequestStart(std::string_view data) {
  for (const MethodName& m : kMethods) {
    if (data.size() > m.name.size() + 1 && data.starts_with(m.name) && data[m.name.size()] == ' ' &&
        (data[m.name.size() + 1] == '/' || data[m.name.size() + 1] == '*' ||
         data[m.name.size() + 1] == 'h')) {
      return true;
    }
  }
  return false;
}

bool LooksLikeResponseStart(std::string_view data) { return data.starts_with("HTTP/1."); }

bool ParseRequestHead(std::string_view head, HttpHead& out) {
  out = HttpHead{};
  std::string_view rest = head;
  std::string_view line;
  if (!nextLine(rest, line)) return false;
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  std::string_view method = line.substr(0, sp1);
  bool known = false;
  for (const MethodName& m : kMethods) {
    if (method == m.name) {
      out.method = m.method;
      known = true;
      break;
    }
  }
  if (!known) return false;
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  for (char c : out.target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  if (!parseVersion(line.substr(sp2 + 1), out.http10)) return false;
  out.requestLine = line;
  if (!parseFields(rest, out)) return false;
  // A request body must have a length the receiver can know.
  return !out.otherTransferCoding;
}

bool ParseResponseHead(std::string_view head, HttpHead& out) {
  out = HttpHead{};
  std::string_view rest = head;
  std::string_view line;
  if (!nextLine(rest, line)) return false;
  // "HTTP/1.1 200 OK"; the reason phrase may be empty, and so may the space before it.
  if (line.size() < 12 || line[8] != ' ' || !parseVersion(line.substr(0, 8), out.http10)) return false;
  if (line.size() > 12 && line[12] != ' ') return false;
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    status = status * 10 + (line[i] - '0');
  }
  if (status < 100) return false;
  out.status = status;
  return parseFields(rest, out);
}

}  // namespace qv::http
