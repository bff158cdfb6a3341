/*
 * Talks to the service API over HTTP. Client::Do does all the work: a read-only client answers a
 * fake 200 to writes, and other requests build a JSON or stream body, gzip it when asked, add the
 * query string and headers, and send through the default transport. Do then counts the request and
 * its compressed bytes per endpoint, turns redirects and statuses above 299 into errors, and
 * either decodes the JSON answer or logs an unexpected payload. The agents, events and queries
 * services build paths and bodies and call Do. NewClient keeps every client in a global list, so
 * the free GetStats can total all of them.
 */
#include "api/client.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <array>

#include "api/transport.h"
#include "api/url.h"
#include "base/format.h"
#include "log/log.h"

namespace qv::api {
namespace {

// Only this many bytes of an unexpected answer body appear in the warning.
constexpr std::size_t kPayloadShown = 50;

std::mutex g_clients_mu;
// Clients are added here and never removed.
std::vector<std::shared_ptr<Client>> g_clients;  // guarded by g_clients_mu

Result<std::string> gzipBytes(std::string_view in, int level) {
  Result<std::string> r;
  z_stream zs{};
  // 15 window bits + 16: a gzip wrapper rather than zlib's own.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    r.err = Error::New("gzip: cannot initialise the compressor");
    return r;
  }
  // Sized to deflateBound plus a margin so that the single Z_FINISH call below can complete. The
  // output is trimmed to total_out even when an error is set.
  r.value.resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(r.value.data());
  zs.avail_out = static_cast<uInt>(r.value.size());
  const int rc = deflate(&zs, Z_FINISH);
  r.value.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) r.err = Errorf("gzip: compression failed (%d)", rc);
  return r;
}

// "Post", "Get", "Put": the operation word of a request error.
std::string opName(std::string_view method) {
  // Lower-cases everything after the first character: "POST" becomes "Post".
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i)
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

// Returns the first path segment used as the byte-count key: "/hosts/5/agents" gives "hosts". An
// empty path, one not starting with '/', or "//x" gives "_".
std::string endpointKey(std::string_view path) {
  if (path.empty() || path[0] != '/') return "_";
  const std::string_view first = path.substr(
      1, path.find('/', 1) == std::string_view::npos ? std::string_view::npos : path.find('/', 1) - 1);
  return first.empty() ? "_" : std::string(first);
}

// Keeps unreserved characters, turns a space into '+' and anything else into upper-case %XX: "a
// b&" becomes "a+b%26".
std::string formEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A name placed in a request path stays one path segment whatever it holds.
std::string pathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string agentPath(std::uint64_t host_id, std::string_view agent, std::string_view rest) {
  // rest is not encoded, so a "?version=1" passed in it reaches the URL as a query string.
  return Sprintf("/hosts/%d/agents/%s/%s", host_id, pathSegment(agent), rest);
}

// What the service sent back as a map of string to string.
Error toStringMap(const Json& j, std::map<std::string, std::string>* out) {
  // A JSON null decodes to nothing without error. A non-string value stops decoding with an error,
  // and entries already stored stay in *out.
  if (j.is_null()) return {};
  if (!j.is_object())
    return Errorf("json: cannot unmarshal %s into Go value of type map[string]string", j.type_name());
  for (const auto& [key, value] : j.items()) {
    if (!value.is_string()) {
      return Errorf("json: cannot unmarshal %s into Go struct field of type string (key %q)",
                    value.type_name(), key);
    }
    if (out != nullptr) (*out)[key] = value.get<std::string>();
  }
  return {};
}

ApiResult decodeStringMap(ApiResult res, const Json& answer, std::map<std::string, std::string>* out) {
  // The answer is decoded only when the request itself succeeded, so a request error takes
  // precedence.
  if (res.Err.IsNil()) res.Err = toStringMap(answer, out);
  return res;
}

}  // namespace

WarnLogger LogWarnings() {
  // The message goes through "%s", so format characters inside it are printed literally.
  return [](const std::string& message) { log::Warnf("%s", message); };
}

// The headers, including the bearer token, are fixed at construction and added to every request.
Client::Client(std::string base_url, std::string token)
    : base_url_(std::move(base_url)),
      headers_{{"Accept", "application/json"},
               {"Cache-Control", "no-cache, no-store"},
               {"Pragma", "no-cache"},
               {"Authorization", "Bearer " + token},
               {"User-Agent", std::string(kUserAgent)}} {}

void Client::SetReadOnly(bool read_only) {
  std::lock_guard lock(mu_);
  read_only_ = read_only;
}

bool Client::ReadOnly() const {
  std::lock_guard lock(mu_);
  return read_only_;
}

void Client::SetLogger(WarnLogger logger) {
  std::lock_guard lock(mu_);
  log_ = std::move(logger);
}

Stats Client::GetStats() const {
  std::lock_guard lock(mu_);
  Stats s;
  s.Requests = request_count_;
  s.BytesByEndpoint = bytes_sent_;
  for (const auto& [key, bytes] : bytes_sent_) s.Bytes += bytes;
  return s;
}

void Client::count(std::string_view path, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  ++request_count_;
  // Every round trip is counted, but bytes only for gzipped bodies. Early returns in Do
  // (read-only, a stream read error, a gzip failure) are not counted.
  if (bytes > 0) bytes_sent_[endpointKey(path)] += bytes;
}

ApiResult Client::Do(std::string_view method, std::string_view path,
                     const std::map<std::string, std::string>& params, Body body, Json* answer) {
  ApiResult res;
  Stream* stream = std::get_if<Stream>(&body);
  auto closeStream = [&] {
    // std::exchange clears Close before calling it, so the several paths that call closeStream
    // close the stream only once.
    if (stream != nullptr && stream->Close) std::exchange(stream->Close, nullptr)();
  };
  // In read-only mode, writes are never sent: the stream is closed, a fake 200 with unknown length
  // is returned, and *answer is left unchanged.
  if (ReadOnly() && method != "GET" && method != "HEAD") {
    closeStream();
    res.Response = ApiResponse{200, "200 OK", {}, -1};
    return res;
  }

  HttpRequest req;
  req.method = std::string(method);
  std::string content_type = "application/json";
  std::string content_encoding;
  std::string bytes;
  bool gzip_it = false;
  if (const Json* value = std::get_if<Json>(&body)) {
    // The replace handler substitutes invalid UTF-8 instead of throwing.
    bytes = value->dump(-1, ' ', false, Json::error_handler_t::replace);
    // Every JSON body is gzipped, including the {} body that GetConfig sends with a GET.
    gzip_it = true;
  } else if (stream != nullptr) {
    content_type = stream->ContentType;
    content_encoding = stream->ContentEncoding;
    gzip_it = stream->GzipIt;
    // A gzipped stream is read fully into memory in 32 KiB chunks; a read of 0 bytes marks its
    // end.
    if (gzip_it) {
      std::array<char, 32 * 1024> buf;
      for (;;) {
        Result<std::size_t> got = stream->Reader(buf);
        if (got.err) {
          closeStream();
          res.Err = got.err;
          return res;
        }
        if (got.value == 0) break;
        bytes.append(buf.data(), got.value);
      }
      closeStream();
    } else {
      // Without gzip, the reader goes to the transport as is, and counted stays 0.
      req.body = stream->Reader;
    }
  }
  std::uint64_t counted = 0;
  if (gzip_it) {
    Result<std::string> packed = gzipBytes(bytes, compression_level_);
    if (packed.err) {
      res.Err = packed.err;
      return res;
    }
    // "gzip" replaces any encoding the stream declared.
    content_encoding = "gzip";
    counted = packed.value.size();
    req.body = std::move(packed.value);
  }

  std::string query;
  // params is a std::map, so the query keys come out sorted.
  for (const auto& [key, value] : params) {
    query += query.empty() ? "?" : "&";
    query += formEncode(key) + "=" + formEncode(value);
  }
  req.url = Sprintf("%s/%s%s%s", base_url_, kApiVersion, path, query);
  for (const auto& [name, value] : headers_) req.headers.emplace_back(name, value);
  req.headers.emplace_back("Content-Type", content_type);
  if (!content_encoding.empty()) req.headers.emplace_back("Content-Encoding", content_encoding);

  Result<HttpResponse> rt = DefaultTransport()->RoundTrip(req, kMaxAnswerBytes);
  // Closed only after the round trip, because the transport may still read the stream during it.
  closeStream();
  count(path, counted);

  // User info is removed before the URL appears in any error text.
  const std::string url_text = RedactUserInfo(req.url);
  if (rt.err) {
    res.Err = Errorf("%s %q: %s", opName(method), url_text, rt.err.Message());
    return res;
  }
  HttpResponse& http = rt.value;
  res.Response = ApiResponse{http.status, http.status_text, http.headers, http.content_length};

  const int code = http.status;
  // Only a redirect carrying a Location header gets this error; a 3xx status without one falls
  // into the >299 case.
  if ((code == 301 || code == 302 || code == 303 || code == 307 || code == 308) &&
      http.headers.count("location") != 0) {
    res.Err = Errorf("%s %q: api-client does not follow HTTP redirects", opName(method), url_text);
  } else if (code > 299) {
    res.Err = Errorf("HTTP Status Code: %s [sending %d bytes]", http.status_text, counted);
  }

  // A length of -1 (unknown) still decodes. An empty body with a positive length is "unexpected
  // EOF"; with -1 it is no error and *answer is left unchanged. The body is parsed even after an
  // HTTP error status.
  const bool decode = answer != nullptr && method != "HEAD" && http.content_length != 0;
  if (decode) {
    Error err;
    if (http.body.empty()) {
      if (http.content_length > 0) err = Error::New("unexpected EOF");
    } else {
      try {
        *answer = Json::parse(http.body);
      } catch (const Json::exception& e) {
        err = Errorf("api-client: decoding the answer to %s %s: %s", method, path, e.what());
      }
    }
    if (res.Err.IsNil()) res.Err = err;
    return res;
  }
  // The logger is copied under mu_ and called outside it. Only a successful request that expected
  // no answer but got a body is reported, showing at most 50 bytes with non-printable bytes as
  // '.'.
  WarnLogger logger;
  {
    std::lock_guard lock(mu_);
    logger = log_;
  }
  if (res.Err.IsNil() && logger && !http.body.empty()) {
    std::string shown = http.body.substr(0, kPayloadShown);
    for (char& c : shown) {
      if (c < 32 || c > 126) c = '.';
    }
    logger(Sprintf("%s %s unexpected payload[%d] %q", method, path, http.body.size(), shown));
  }
  return res;
}

ApiResult AgentsService::CheckIn(std::uint64_t host_id, std::string_view agent, int pid,
                                 std::string_view version, std::uint32_t started, std::string_view sha,
                                 std::uint32_t ts, std::vector<AgentTaskStatus> tasks) {
  AgentStatus status{pid, std::string(version), started, std::string(sha), ts, std::move(tasks)};
  // No answer is requested, so any body the service sends back goes to the warning logger.
  return client_.Do("POST", agentPath(host_id, agent, "checkin"), {}, Json(status), nullptr);
}

ApiResult AgentsService::PublishFeatures(std::uint64_t host_id, std::string_view agent,
                                         const std::vector<AgentFeature>& features) {
  // An empty feature list is sent as JSON null.
  return client_.Do("POST", agentPath(host_id, agent, "features"), {},
                    features.empty() ? Json(nullptr) : Json(features), nullptr);
}

ConfigResult AgentsService::GetConfig(std::uint64_t host_id, std::string_view agent) {
  Json answer;
  ConfigResult out;
  // Assigning through the base-class reference fills the ApiResult part of the result and leaves
  // Config for the decoding below.
  static_cast<ApiResult&>(out) =
      client_.Do("GET", agentPath(host_id, agent, "config"), {}, Json::object(), &answer);
  if (out.Err.IsNil()) out.Err = toStringMap(answer, &out.Config);
  return out;
}

ApiResult AgentsService::ReportConfig(std::uint64_t host_id, std::string_view agent,
                                      const std::map<std::string, ConfigElem>& elems) {
  ConfigData data{elems};
  for (auto& [name, elem] : data.Elems) {
    // Works on a copy, so the caller's map keeps its values. An element named "secret-..." with a
    // non-empty value is sent as "secret".
    if (name.rfind("secret-", 0) == 0 && elem.Value && !elem.Value->empty()) elem.Value = "secret";
  }
  Json answer;
  ApiResult res =
      client_.Do("PUT", agentPath(host_id, agent, "config/current?version=1"), {}, Json(data), &answer);
  return decodeStringMap(std::move(res), answer, nullptr);
}

ApiResult AgentsService::SendProfile(std::uint64_t host_id, std::string_view agent, std::string_view kind,
                                     std::span<const std::uint8_t> profile) {
  // Base64 needs 4 characters for each started group of 3 bytes: 5 bytes give 8 characters.
  // EVP_EncodeBlock's return value is the length actually written.
  std::string encoded(4 * ((profile.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), profile.data(),
                                static_cast<int>(profile.size()));
  encoded.resize(static_cast<std::size_t>(n));
  return client_.Do("POST", agentPath(host_id, agent, "profiles/" + pathSegment(kind)), {}, Json(encoded),
                    nullptr);
}

ApiResult EventsService::Create(Event event) {
  if (event.Group.empty()) event.Group = "system";
  return client_.Do("POST", "/events", {}, Json(event), nullptr);
}

ApiResult QueriesService::BulkCreate(const std::vector<Query>& queries) {
  // An empty list is sent as JSON null.
  return client_.Do("PUT", "/queries", {}, queries.empty() ? Json(nullptr) : Json(queries), nullptr);
}

std::shared_ptr<Client> NewClient(std::string base_url, std::string token) {
  auto client = std::make_shared<Client>(std::move(base_url), std::move(token));
  std::lock_guard lock(g_clients_mu);
  g_clients.push_back(client);
  return client;
}

// Holds the global lock while each client's own mutex is taken in turn.
Stats GetStats() {
  Stats total;
  std::lock_guard lock(g_clients_mu);
  for (const auto& client : g_clients) {
    const Stats s = client->GetStats();
    total.Requests += s.Requests;
    total.Bytes += s.Bytes;
    for (const auto& [key, bytes] : s.BytesByEndpoint) total.BytesByEndpoint[key] += bytes;
  }
  return total;
}

}  // namespace qv::api
