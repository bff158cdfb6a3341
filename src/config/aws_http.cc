/*
 * Performs one blocking HTTP exchange through a fresh libcurl easy handle per call, with the body
 * and headers collected by two write callbacks into the result being returned. libcurl's global
 * setup runs once per process before the first handle is made. The handle and the header list are
 * each owned by a unique_ptr with a deleter that calls the matching libcurl free, so every return
 * path releases them. Only a transport failure becomes the error; any status the server sends is
 * returned as a response.
 */
#include "config/aws_http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/format.h"

namespace qv::config {
namespace {

// call_once makes concurrent first calls wait until curl_global_init has finished, so no thread
// creates a handle before the library is set up.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Appends each chunk to the body string; returning the full byte count tells libcurl the chunk was
// taken, and any other count would abort the transfer.
std::size_t writeBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Called once per header line, status line and blank line included; lines without a colon are
// skipped. "Content-Type: text/plain\r\n" is stored as "content-type" -> "text/plain", and a
// repeated name keeps its last value.
std::size_t writeHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string_view line(data, size * n);
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
      value.remove_suffix(1);
    }
    (*headers)[name] = std::string(value);
  }
  // Every line counts as consumed, even one that was skipped, so libcurl never aborts on a status
  // line.
  return size * n;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

Result<HttpResponse> HttpDo(const HttpRequest& request) {
  globalInit();
  Result<HttpResponse> out;
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) {
    out.err = Error::New("cannot create an HTTP handle");
    return out;
  }
  CURL* h = curl.get();
  // libcurl writes its detailed message here; it must stay alive until curl_easy_perform returns,
  // which it does as a local of this call.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which matters when several threads run
  // exchanges at once.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.no_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // POSTFIELDS points into request.body rather than copying it, so the caller's request must
    // outlive this call, as a const reference does.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    }
  }
  // Frees the header list when the function returns, after perform; the handle keeps a pointer to
  // the list until then.
  std::unique_ptr<curl_slist, SlistFree> headers;
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  // libcurl would otherwise ask the server to confirm large bodies before sending them.
  list = curl_slist_append(list, "Expect:");
  headers.reset(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  // Declared outside the if so the string the handle points to lives until perform. libcurl reads
  // "aws:amz:<region>:<service>" as the provider, region and service to sign for.
  std::string sigv4;
  if (request.signing != nullptr) {
    sigv4 = "aws:amz:" + request.signing->region + ":" + request.signing->service;
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, request.signing->access_key_id.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, request.signing->secret_access_key.c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.value.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &writeHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &out.value.headers);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    out.err =
        Errorf("%s %s: %s", request.method, request.url, errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc));
    return out;
  }
  // Read only after a successful perform; a transport failure returned above leaves status at 0.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.value.status);
  return out;
}

}  // namespace qv::config
