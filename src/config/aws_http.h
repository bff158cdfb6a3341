#pragma once
// One HTTP exchange over libcurl, optionally signed with AWS Signature Version 4, for the parameter
// store client and the instance metadata service. Blocking; callable from any thread (each call has its
// own handle). Secrets passed here are never written to any log or error text.

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qv::config {

struct AwsSigning {
  std::string region;
  std::string service;
  std::string access_key_id;
  std::string secret_access_key;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  const AwsSigning* signing = nullptr;  // sign the request when set
  bool no_proxy = false;                // connect directly whatever the proxy variables say
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds timeout{30000};
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};

// Performs the request; a transport failure (no connection, time-out, TLS) is the error, any HTTP
// status is a response.
Result<HttpResponse> HttpDo(const HttpRequest& request);

}  // namespace qv::config
