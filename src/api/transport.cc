/*
 * Performs HTTP/1.1 round trips with libcurl while opening each TCP connection itself through a
 * Dialer, so custom dialers reach connections that libcurl manages. RoundTrip picks a proxy from
 * the settings or the environment, pins name resolution to a placeholder and hands libcurl the
 * socket dialed in openSocket. The RequestCtx callbacks feed the body, parse headers, collect the
 * body up to a limit and record timestamps that the multi loop uses to enforce the TLS handshake
 * and response header limits besides the overall one. Handles and their kept connections are
 * pooled in Slots: a successful request returns its Slot to the idle list, a failed one drops it.
 * A shared default transport takes its proxy from the environment.
 */
#include "api/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "api/url.h"
#include "base/format.h"
#include "log/log.h"

namespace qv::api {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// libcurl resolves every name we give it to this address, which it never connects to: our makers open
// the connections from the host names themselves (a SOCKS proxy may be the only one able to resolve them).
constexpr const char* kPlaceholderAddress = "127.0.0.1";

// Runs curl_global_init at most once per process, however many Transports are constructed, even
// concurrently.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The upper-case name wins; a variable set to an empty string counts as unset, so an empty
// HTTPS_PROXY falls through to https_proxy.
std::string envValue(const char* upper, const char* lower_name) {
  for (const char* name : {upper, lower_name}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The conventional NO_PROXY list: "*" matches everything; "10.0.0.0/8" and "10.1.2.3" match addresses;
// "example.com", ".example.com" and "*.example.com" match that domain and its sub-domains.
bool noProxyMatches(std::string_view list, const std::string& host) {
  // Collects the address and CIDR entries; they are consulted only after the loop, and only when
  // host is a literal IP.
  PerHost addresses(nullptr, nullptr);
  // start <= size lets a trailing empty entry be visited; e.g. "a,,b" yields "a", "" and "b", and
  // the empty one is skipped.
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view entry = list.substr(start, comma - start);
    start = comma + 1;
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front()))) entry.remove_prefix(1);
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back()))) entry.remove_suffix(1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string_view::npos || !ParseIP(entry).empty()) {
      addresses.AddFromString(entry);
      continue;
    }
    // Strips a leading "*" and then a leading ".", so "*.example.com" and ".example.com" both
    // reduce to "example.com", which matches "example.com" and "api.example.com" but not
    // "badexample.com".
    if (entry.substr(0, 1) == "*") entry.remove_prefix(1);
    if (entry.substr(0, 1) == ".") entry.remove_prefix(1);
    // The caller lowers host, so the comparison ignores case on both sides.
    const std::string name = lower(entry);
    if (host == name || endsWith(host, "." + name)) return true;
  }
  return !ParseIP(host).empty() && addresses.Bypassed(host);
}

// What one request needs inside libcurl's callbacks.
struct RequestCtx {
  Dialer* dialer = nullptr;
  std::string connect_addr;  // host:port our maker connects to (the server or the HTTP proxy)
  // Carries the overall request deadline into the dialer.
  DialContext dial_ctx;
  // Set when openSocket's dial fails; RoundTrip reports it in place of libcurl's own connect
  // error.
  Error dial_err;

  const std::string* bytes = nullptr;  // body of known length
  // Send position in *bytes; seekBody can move it back for a resend.
  std::size_t bytes_off = 0;
  // Streaming body of unknown length; a returned count of 0 ends it.
  const std::function<Result<std::size_t>(std::span<char>)>* reader = nullptr;
  Error body_err;

  // Set when the dial succeeds; until prereq is set, the time since then counts against the TLS
  // handshake limit.
  std::optional<Clock::time_point> dial_done;
  std::optional<Clock::time_point> prereq;
  // When the whole body was handed over, or at prereq when there is none; starts the response
  // header limit.
  std::optional<Clock::time_point> body_done;
  // Time of the first final (200 or above) status line; stops the header limit and selects the
  // cancellation message.
  std::optional<Clock::time_point> header_seen;

  HttpResponse* resp = nullptr;
  std::size_t max_body = 0;
  // Set when writeBody refuses data that would pass max_body.
  bool too_long = false;
};

curl_socket_t openSocket(void* user, curlsocktype purpose, curl_sockaddr* /*address*/) {
  auto* ctx = static_cast<RequestCtx*>(user);
  // Only the main connection socket is supplied; any other purpose is refused.
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  // Dials connect_addr, not the placeholder address libcurl resolved, so the real host name
  // reaches the dialer.
  Result<Conn> conn = ctx->dialer->Dial(&ctx->dial_ctx, "tcp", ctx->connect_addr);
  if (conn.err) {
    ctx->dial_err = conn.err;
    return CURL_SOCKET_BAD;
  }
  ctx->dial_done = Clock::now();
  return conn.value.Release();
}

// Tells libcurl the socket from openSocket is already connected, so it skips its own connect.
int socketOptions(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

int beforeRequest(void* user, char*, char*, int, int) {
  auto* ctx = static_cast<RequestCtx*>(user);
  ctx->prereq = Clock::now();
  // With no body, the body counts as done as soon as the request goes out, which starts the header
  // limit there.
  if (ctx->bytes == nullptr && ctx->reader == nullptr) ctx->body_done = ctx->prereq;
  return CURL_PREREQFUNC_OK;
}

std::size_t readBody(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* ctx = static_cast<RequestCtx*>(user);
  const std::size_t room = size * n;
  if (ctx->bytes != nullptr) {
    // Copies at most room bytes from the current offset; returning 0 at the end tells libcurl the
    // body is complete.
    const std::size_t take = std::min(room, ctx->bytes->size() - ctx->bytes_off);
    std::memcpy(buf, ctx->bytes->data() + ctx->bytes_off, take);
    ctx->bytes_off += take;
    if (ctx->bytes_off == ctx->bytes->size() && !ctx->body_done) ctx->body_done = Clock::now();
    return take;
  }
  Result<std::size_t> got = (*ctx->reader)(std::span<char>(buf, room));
  if (got.err) {
    ctx->body_err = got.err;
    // Stops the transfer; RoundTrip then reports body_err.
    return CURL_READFUNC_ABORT;
  }
  if (got.value == 0 && !ctx->body_done) ctx->body_done = Clock::now();
  return std::min(got.value, room);
}

int seekBody(void* user, curl_off_t offset, int origin) {
  auto* ctx = static_cast<RequestCtx*>(user);
  // Only an in-memory body can rewind, and only to an absolute offset within it; e.g. for a
  // 10-byte body offset 0 restarts it and offset 11 is refused.
  if (ctx->bytes == nullptr || origin != SEEK_SET || offset < 0 ||
      static_cast<std::size_t>(offset) > ctx->bytes->size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  ctx->bytes_off = static_cast<std::size_t>(offset);
  // A rewound body is sent again, so the header limit waits until it finishes anew.
  ctx->body_done.reset();
  return CURL_SEEKFUNC_OK;
}

std::size_t readHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ctx = static_cast<RequestCtx*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // E.g. "HTTP/1.1 404 Not Found" gives status_text "404 Not Found" and status 404; a "100
  // Continue" line also resets the headers but does not set header_seen.
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after 1xx answers): start the response afresh.
    const std::size_t sp = line.find(' ');
    // A status line without a space leaves status_text empty and status 0.
    std::string_view status = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    ctx->resp->status_text = std::string(status);
    ctx->resp->status = std::atoi(std::string(status.substr(0, 3)).c_str());
    ctx->resp->headers.clear();
    if (ctx->resp->status >= 200 && !ctx->header_seen) ctx->header_seen = Clock::now();
    return size * n;
  }
  // Lines without a colon, such as the blank line ending the headers, are ignored.
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Names are lower-cased and repeats are joined, e.g. two Vary lines "a" and "b" give "a, b".
    std::string& slot = ctx->resp->headers[name];
    if (!slot.empty()) slot += ", ";
    slot += value;
  }
  return size * n;
}

std::size_t writeBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ctx = static_cast<RequestCtx*>(user);
  const std::size_t len = size * n;
  // E.g. with max_body 100, holding 90 bytes and offered 20, nothing is kept; returning less than
  // offered makes libcurl fail the transfer, and too_long names the cause.
  if (ctx->resp->body.size() + len > ctx->max_body) {
    ctx->too_long = true;
    return 0;
  }
  ctx->resp->body.append(data, len);
  return len;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string defaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// Rounds up so a wait never ends before the deadline, e.g. 1.2 ms gives 2.
long toMillis(std::chrono::nanoseconds d) {
  return static_cast<long>(std::chrono::ceil<milliseconds>(d).count());
}

}  // namespace

// A multi and easy handle pair; reusing a Slot lets libcurl reuse the connection it kept from the
// previous request.
struct Transport::Slot {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  // Set by putSlot; takeSlot compares it with the idle_conn limit.
  Clock::time_point idle_since{};

  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    // Closes the slot's kept connection.
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

Transport::Transport(Settings settings) : settings_(std::move(settings)) { globalInit(); }

Transport::~Transport() = default;

std::size_t Transport::IdleConnections() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

// Drops expired slots and takes the most recently returned one, or creates a fresh Slot when none
// is left.
std::unique_ptr<Transport::Slot> Transport::takeSlot() {
  std::unique_ptr<Slot> slot;
  // Expired slots are destroyed when this function returns, after the lock is released, so closing
  // their connections does not hold mu_.
  std::vector<std::unique_ptr<Slot>> expired;
  {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    // Connections idle longer than the limit are closed rather than reused.
    auto keep = std::partition(idle_.begin(), idle_.end(), [&](const std::unique_ptr<Slot>& s) {
      return now - s->idle_since < settings_.limits.idle_conn;
    });
    for (auto it = keep; it != idle_.end(); ++it) expired.push_back(std::move(*it));
    idle_.erase(keep, idle_.end());
    if (!idle_.empty()) {
      slot = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  // A fresh Slot can hold null handles if libcurl could not create them; RoundTrip checks for
  // that.
  if (!slot) slot = std::make_unique<Slot>();
  return slot;
}

void Transport::putSlot(std::unique_ptr<Slot> slot) {
  // Restarts the idle clock at the moment the slot comes back.
  slot->idle_since = Clock::now();
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(slot));
}

Result<HttpResponse> Transport::RoundTrip(const HttpRequest& request, std::size_t max_body) {
  Result<HttpResponse> out;
  const Clock::time_point start = Clock::now();
  // One deadline covers the whole request: dialing, sending and reading the body all count against
  // it.
  const Clock::time_point overall = start + settings_.limits.request;

  Result<Url> url = ParseURL(request.url);
  if (url.err) {
    out.err = url.err;
    return out;
  }
  if (url.value.Scheme != "http" && url.value.Scheme != "https") {
    out.err = Errorf("unsupported protocol scheme %q", url.value.Scheme);
    return out;
  }
  const std::string host = lower(url.value.Hostname());
  std::string port = url.value.Port().empty() ? defaultPort(url.value.Scheme) : url.value.Port();
  std::string request_uri = url.value.Path.empty() ? "/" : url.value.Path;
  if (!url.value.RawQuery.empty()) request_uri += "?" + url.value.RawQuery;

  std::string proxy;
  switch (settings_.mode) {
    case ProxyMode::kNone:
    case ProxyMode::kDialer:
      break;
    case ProxyMode::kHttpProxy:
      // Link-local addresses (cloud instance metadata) are never reached through the proxy.
      if (host.rfind("169.254.", 0) != 0) proxy = settings_.http_proxy_url;
      break;
    case ProxyMode::kEnvHttp: {
      proxy = url.value.Scheme == "https" ? envValue("HTTPS_PROXY", "https_proxy")
                                          : envValue("HTTP_PROXY", "http_proxy");
      // NO_PROXY is consulted only when a proxy is set; e.g. NO_PROXY ".internal" sends
      // "db.internal" direct.
      if (!proxy.empty() && noProxyMatches(envValue("NO_PROXY", "no_proxy"), host)) proxy.clear();
      if (!proxy.empty() && proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
      break;
    }
  }
  // Only kDialer mode uses the configured dialer; every other mode dials through Direct(), to the
  // server or to the HTTP proxy.
  std::shared_ptr<Dialer> direct = settings_.mode == ProxyMode::kDialer ? settings_.dialer : Direct();

  HttpResponse& resp = out.value;
  RequestCtx ctx;
  ctx.dialer = direct.get();
  ctx.dial_ctx.deadline = overall;
  ctx.resp = &resp;
  ctx.max_body = max_body;
  std::string resolve_host = host;
  std::string resolve_port = port;
  long proxy_port = 0;
  // Through a proxy, the socket goes to the proxy's host and port rather than the server's.
  if (!proxy.empty()) {
    Result<Url> p = ParseURL(proxy);
    if (p.err || (p.value.Scheme != "http" && p.value.Scheme != "https") || p.value.Host.empty()) {
      out.err = p.err ? p.err : Errorf("invalid proxy URL %q", p.value.Redacted());
      return out;
    }
    resolve_host = lower(p.value.Hostname());
    resolve_port = p.value.Port().empty() ? defaultPort(p.value.Scheme) : p.value.Port();
    // Without a port in the proxy URL, the scheme's default (80 or 443) is passed so libcurl uses
    // the same port as connect_addr and the resolve entry.
    if (p.value.Port().empty()) proxy_port = std::atol(resolve_port.c_str());
  }
  ctx.connect_addr = JoinHostPort(resolve_host, resolve_port);

  std::unique_ptr<Slot> slot = takeSlot();
  if (slot->multi == nullptr || slot->easy == nullptr) {
    out.err = Error::New("cannot create an HTTP handle");
    return out;
  }
  CURL* h = slot->easy;
  // Clears options left by the slot's previous request.
  curl_easy_reset(h);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Redirect responses are returned to the caller as they are.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // libcurl decodes gzip, so body holds decoded bytes and content_length is reported as -1 below.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  // Keeps the proxy's CONNECT response out of readHeader, so the headers are the server's only.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // libcurl itself also stops reusing connections idle longer than idle_conn, matching the pool's
  // expiry.
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(
                       std::chrono::duration_cast<std::chrono::seconds>(settings_.limits.idle_conn).count()));
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" also keeps libcurl off the proxy variables
  if (proxy_port != 0) curl_easy_setopt(h, CURLOPT_PROXYPORT, proxy_port);

  const long verify = settings_.skip_verify ? 0L : 1L;
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, settings_.skip_verify ? 0L : 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, settings_.skip_verify ? 0L : 2L);
  // With CURL_BLOB_NOCOPY libcurl reads ca_pem in place, so the blob relies on settings_ staying
  // unchanged while the transfer runs.
  curl_blob roots{const_cast<char*>(settings_.ca_pem.data()), settings_.ca_pem.size(), CURL_BLOB_NOCOPY};
  if (!settings_.ca_pem.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &roots);
  } else if (!settings_.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, settings_.ca_file.c_str());
    // With a CA file the default directory is dropped as well, so only that file's roots are used.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }

  std::unique_ptr<curl_slist, SlistFree> resolve;
  if (ParseIP(resolve_host).empty()) {
    const std::string entry = resolve_host + ":" + resolve_port + ":" + kPlaceholderAddress;
    resolve.reset(curl_slist_append(nullptr, entry.c_str()));
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  }
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ctx);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &socketOptions);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &beforeRequest);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &ctx);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &readHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ctx);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ctx);

  std::unique_ptr<curl_slist, SlistFree> headers;
  curl_slist* list = nullptr;
  // Header lines are passed verbatim as "name: value".
  for (const auto& [name, value] : request.headers)
    list = curl_slist_append(list, (name + ": " + value).c_str());
  // libcurl would otherwise ask the server to confirm larger bodies before sending them.
  list = curl_slist_append(list, "Expect:");
  headers.reset(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  // The body variant holds nothing, a string of known length, or at index 2 a reader.
  const bool has_body = !std::holds_alternative<std::monostate>(request.body);
  if (const auto* bytes = std::get_if<std::string>(&request.body)) ctx.bytes = bytes;
  if (const auto* reader = std::get_if<2>(&request.body)) ctx.reader = reader;
  // HEAD sends no body even when one is given.
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     ctx.bytes != nullptr ? static_cast<curl_off_t>(ctx.bytes->size()) : curl_off_t{-1});
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &readBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &ctx);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &seekBody);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &ctx);
    // POST mode sets up the body callbacks; other methods such as PUT keep them and only change
    // the verb.
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLM* multi = slot->multi;
  curl_multi_add_handle(multi, h);
  Error limit_err;  // a time limit of ours ran out
  bool cancelled = false;
  for (;;) {
    int running = 0;
    curl_multi_perform(multi, &running);
    if (running == 0) break;
    const Clock::time_point now = Clock::now();
    if (now >= overall) {
      cancelled = true;
      break;
    }
    Clock::time_point wake = overall;
    // Between a finished dial and the request going out, the span has its own limit,
    // tls_handshake.
    if (ctx.dial_done && !ctx.prereq) {
      const Clock::time_point tls_deadline = *ctx.dial_done + settings_.limits.tls_handshake;
      if (now >= tls_deadline) {
        limit_err = Error::New("net/http: TLS handshake timeout");
        break;
      }
      wake = std::min(wake, tls_deadline);
    }
    // Once the body is sent, a final status line must arrive within response_header.
    if (ctx.body_done && !ctx.header_seen) {
      const Clock::time_point header_deadline = *ctx.body_done + settings_.limits.response_header;
      if (now >= header_deadline) {
        limit_err = Error::New("net/http: timeout awaiting response headers");
        break;
      }
      wake = std::min(wake, header_deadline);
    }
    // Sleeps until socket activity or the nearest deadline, capped at one second; e.g. 250.3 ms
    // left gives a 251 ms wait.
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min(1000L, toMillis(wake - now))), nullptr);
  }

  CURLcode rc = CURLE_OK;
  // The transfer's result is read only when it ended by itself.
  if (!cancelled && !limit_err) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
    }
    // A failure at the end of the time limit (a dial cut short by it) is the limit's doing.
    if (rc != CURLE_OK && Clock::now() >= overall) cancelled = true;
  }
  if (cancelled) {
    QV_WARNF("Cancelling request with uri %q", request_uri);
    const Clock::time_point t0 = Clock::now();
    curl_multi_remove_handle(multi, h);
    slot.reset();  // closes the connection
    QV_WARNF("Request with uri %q successfully cancelled after %v", request_uri,
             std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0));
    // The message depends on whether a final status line had arrived.
    out.err = Error::New(ctx.header_seen
                             ? "net/http: request canceled (Client.Timeout exceeded while reading body)"
                             : "net/http: request canceled (Client.Timeout exceeded while awaiting headers)");
    return out;
  }
  curl_multi_remove_handle(multi, h);
  if (limit_err) {
    out.err = limit_err;
    return out;  // the slot goes with its half-used connection
  }
  // Errors recorded by the callbacks take precedence over libcurl's generic code, which would only
  // say that a callback failed.
  if (rc != CURLE_OK) {
    if (ctx.dial_err) {
      out.err = ctx.dial_err;
    } else if (ctx.body_err) {
      out.err = ctx.body_err;
    } else if (ctx.too_long) {
      out.err = Errorf("answer longer than %d bytes", max_body);
    } else {
      out.err = Error::New(errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    }
    return out;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  auto enc = resp.headers.find("content-encoding");
  // Under gzip the length header counts compressed bytes, so -1 is reported; e.g. Content-Length
  // 500 on gzip data gives -1.
  resp.content_length = enc != resp.headers.end() && lower(enc->second) == "gzip" ? -1 : length;
  // Only a fully successful request returns its slot, connection included, to the pool.
  putSlot(std::move(slot));
  return out;
}

namespace {
std::mutex g_default_mu;
std::shared_ptr<Transport> g_default;  // guarded by g_default_mu
}  // namespace

// Created on first use with proxies from the environment; later callers share it until
// SetDefaultTransport replaces it.
std::shared_ptr<Transport> DefaultTransport() {
  std::lock_guard lock(g_default_mu);
  if (!g_default) {
    Transport::Settings s;
    s.mode = Transport::ProxyMode::kEnvHttp;
    s.limits = CurrentLimits();
    s.ca_file = SystemRootsFile();
    g_default = std::make_shared<Transport>(std::move(s));
  }
  return g_default;
}

// Holders of the previous transport keep it alive; a null transport makes the next
// DefaultTransport call build a fresh one.
void SetDefaultTransport(std::shared_ptr<Transport> transport) {
  std::lock_guard lock(g_default_mu);
  g_default = std::move(transport);
}

}  // namespace qv::api
