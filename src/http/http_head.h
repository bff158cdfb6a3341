#pragma once
// HTTP/1.x message heads: where a head ends, whether bytes can start a message, and the parse of a
// request or status line with the header fields the decoder uses. Pure functions over byte views;
// nothing allocates and every view points into the parsed text.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv::http {

// The longest head the decoder accepts (request or status line and all header fields). The server
// refuses longer ones with its defaults too (4 KiB initial line, 8 KiB of header fields).
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;

enum class HttpMethod : std::uint8_t { kGet, kHead, kPost, kPut, kDelete, kPatch, kOptions };

enum class ContentCoding : std::uint8_t {
  kIdentity,  // none named, or "identity"
  kGzip,      // "gzip" or "x-gzip"
  kDeflate,   // "deflate"
  kOther,     // anything else, or a list of codings: the body is not decoded
};

// One parsed head. Views point into the text given to the parse.
struct HttpHead {
  // Request heads.
  HttpMethod method = HttpMethod::kGet;
  std::string_view target;       // as sent: path with query string
  std::string_view requestLine;  // method, target and version, without the line end
  // Response heads.
  int status = 0;
  // Both.
  bool http10 = false;  // HTTP/1.0
  bool hasContentLength = false;
  std::uint64_t contentLength = 0;
  bool chunked = false;              // Transfer-Encoding ends with "chunked"
  bool otherTransferCoding = false;  // Transfer-Encoding without "chunked" last
  ContentCoding coding = ContentCoding::kIdentity;
  bool connectionClose = false;
  std::string_view authorization;
  std::string_view userAgent;
  std::string_view opaqueId;  // X-Opaque-Id
};

// The offset just past the empty line that ends a head ("\r\n\r\n", or bare "\n" line ends), looking
// at `data` from `from` on; std::string_view::npos when the head is not complete yet. `from` may point
// up to three bytes before new data so that an end split across two pieces is found.
std::size_t FindHeadEnd(std::string_view data, std::size_t from = 0);

// Whether `data` starts like a request head ("GET /..." with a method the server knows) or a response
// head ("HTTP/1."). Used to find the next message after lost data; `data` is the start of a segment.
bool LooksLikeRequestStart(std::string_view data);
bool LooksLikeResponseStart(std::string_view data);

// Parse a complete head (as delimited by FindHeadEnd). False for anything that is not a well-formed
// HTTP/1.0 or 1.1 head: a bad request or status line, a field line without a colon, a bad or
// conflicting Content-Length, a request with a transfer coding other than chunked.
bool ParseRequestHead(std::string_view head, HttpHead& out);
bool ParseResponseHead(std::string_view head, HttpHead& out);

}  // namespace qv::http
