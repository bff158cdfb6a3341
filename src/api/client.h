#pragma once
// Client: the agent's one client of the service API over HTTPS.
//
// Every operation goes through one request routine (Client::Do) that builds the URL
// "<api-uri>/v2<path>", sends JSON bodies gzip-compressed with the client's headers, limits the request
// to 60 seconds, refuses redirects, turns HTTP failures into errors, decodes JSON answers and counts the
// traffic per endpoint. Nothing is retried here: callers retry on their own schedule.
//
// The API token travels only in the "Authorization" header; it never appears in a log line or an error.
//
// Threads: one Client is shared by every task; all operations may run concurrently. Headers and the
// service handles never change after creation; the counters are guarded by the client's own mutex.
// Requests go through the process-wide transport of net_setup.h, looked up at each request, so
// NetSetup may run after the client was created (but before its first request).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/records.h"
#include "base/error.h"

namespace qv::api {

inline constexpr std::string_view kApiVersion = "v2";
inline constexpr std::string_view kClientVersion = "v0.2.4";
// The "User-Agent" header: a product token naming this API client, "/" and its version.
inline constexpr std::string_view kUserAgent = "qv-api-client/v0.2.4";
// Answers longer than this are refused (the connection is dropped) instead of being read into memory.
inline constexpr std::size_t kMaxAnswerBytes = 8u << 20;

// The HTTP response of a request (its body has been consumed by the request routine).
struct ApiResponse {
  int StatusCode = 0;
  std::string Status;                         // code and reason, e.g. "404 Not Found"
  std::map<std::string, std::string> Header;  // names in lower case
  std::int64_t ContentLength = -1;            // -1: unknown
};

// What every operation returns: the response (absent when no request could be made) and an error.
struct ApiResult {
  std::optional<ApiResponse> Response;
  Error Err;

  bool ok() const { return Err.IsNil(); }
};

// GetConfig also returns the decoded configuration map.
struct ConfigResult : ApiResult {
  std::map<std::string, std::string> Config;
};

// A request body ready to send. With GzipIt it is compressed into memory first; otherwise it is sent as
// it reads, with its length unknown in advance (chunked). Close, when set, is called once after sending.
struct Stream {
  // Fills the front of the buffer; 0 means the end. An error ends the request with that error.
  std::function<Result<std::size_t>(std::span<char> buf)> Reader;
  std::function<void()> Close;
  std::string ContentType;
  std::string ContentEncoding;  // may be empty
  bool GzipIt = false;
};

// No body, a JSON value (sent as gzip-compressed "application/json"), or a stream used as it is.
using Body = std::variant<std::monostate, Json, Stream>;

// Receives the client's warnings (the unexpected-payload line), already formatted.
using WarnLogger = std::function<void(const std::string& message)>;
// A WarnLogger writing WARN lines to the process log.
WarnLogger LogWarnings();

// Request and byte totals. Bytes are request body bytes as sent (compressed), keyed by endpoint: the
// first segment of the request path ("hosts", "events", "queries"), or "_".
struct Stats {
  std::uint64_t Requests = 0;
  std::uint64_t Bytes = 0;
  std::map<std::string, std::uint64_t> BytesByEndpoint;
};

class Client;

// Operations on "/hosts/<host id>/agents/<agent name>/...".
class AgentsService {
 public:
  explicit AgentsService(Client& client) : client_(client) {}

  // POST .../checkin with an AgentStatus.
  ApiResult CheckIn(std::uint64_t host_id, std::string_view agent, int pid, std::string_view version,
                    std::uint32_t started, std::string_view sha, std::uint32_t ts,
                    std::vector<AgentTaskStatus> tasks);
  // POST .../features with the list of features.
  ApiResult PublishFeatures(std::uint64_t host_id, std::string_view agent,
                            const std::vector<AgentFeature>& features);
  // GET .../config (body: an empty JSON object); the answer is a JSON object of string to string.
  ConfigResult GetConfig(std::uint64_t host_id, std::string_view agent);
  // PUT .../config/current?version=1 with a ConfigData. Values of options named "secret-..." that are
  // present and not empty are sent as "secret".
  ApiResult ReportConfig(std::uint64_t host_id, std::string_view agent,
                         const std::map<std::string, ConfigElem>& elems);
  // POST .../profiles/<kind> with the profile bytes as a JSON string (base64).
  ApiResult SendProfile(std::uint64_t host_id, std::string_view agent, std::string_view kind,
                        std::span<const std::uint8_t> profile);

 private:
  Client& client_;
};

// Operations on "/events".
class EventsService {
 public:
  explicit EventsService(Client& client) : client_(client) {}

  // POST /events; an event without a group is sent with the group "system".
  ApiResult Create(Event event);

 private:
  Client& client_;
};

// Operations on "/queries".
class QueriesService {
 public:
  explicit QueriesService(Client& client) : client_(client) {}

  // PUT /queries with the list of query digests.
  ApiResult BulkCreate(const std::vector<Query>& queries);

 private:
  Client& client_;
};

class Client {
 public:
  // Use NewClient, which also registers the client for the package-level GetStats.
  Client(std::string base_url, std::string token);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  AgentsService Agents{*this};
  EventsService Events{*this};
  QueriesService Queries{*this};

  // The headers sent with every request ("Authorization" holds the token).
  const std::map<std::string, std::string>& Headers() const { return headers_; }
  const std::string& BaseURL() const { return base_url_; }

  // Dry-run: requests other than GET and HEAD are not sent and answer "200 OK" at once.
  void SetReadOnly(bool read_only);
  bool ReadOnly() const;
  // Where the unexpected-payload warning goes (none: not logged). Set once logging is configured.
  void SetLogger(WarnLogger logger);

  // The request routine. `path` starts with "/"; `params` become the sorted, form-encoded query string;
  // when `answer` is given (and the method is not HEAD and the answer is not known to be empty) the body
  // is decoded as JSON into it.
  ApiResult Do(std::string_view method, std::string_view path,
               const std::map<std::string, std::string>& params, Body body, Json* answer);

  // This client's totals.
  Stats GetStats() const;

 private:
  void count(std::string_view path, std::uint64_t bytes);

  const std::string base_url_;
  const std::map<std::string, std::string> headers_;
  const int compression_level_ = -1;  // the compressor's default

  mutable std::mutex mu_;  // guards the fields below
  bool read_only_ = false;
  WarnLogger log_;
  std::map<std::string, std::uint64_t> bytes_sent_;
  std::uint64_t request_count_ = 0;
};

// Creates a client for the API base URL (option api-uri) with the API token, gzip on at the default
// level, and appends it to the process-wide list read by GetStats.
std::shared_ptr<Client> NewClient(std::string base_url, std::string token);

// The totals of every client created in the process, per-endpoint counts merged by key.
Stats GetStats();

}  // namespace qv::api
