/*
 * Implements the parameter-store client. New fixes the region and endpoint once. Each
 * GetParametersByPath call builds one signed JSON request and sends it through HttpDo. Transport
 * failures and retryable answers sleep through backoff and are resent until kSsmMaxAttempts is
 * reached. serviceError reduces a non-200 answer to a short type and message, and a 200 answer is
 * read into a ParametersPage. Credentials are fetched on the first call and kept in credentials_
 * for later ones.
 */
#include "config/ssm_client.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "base/format.h"
#include "config/aws_http.h"

namespace qv::config {
namespace {

// An unset variable and one set to empty both give an empty string, so a caller falls through to
// its next choice in either case.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

struct ServiceError {
  std::string type;
  std::string message;
};

// The error document of the JSON protocol: {"__type": "...#Name", "message": "..."}.
ServiceError serviceError(const HttpResponse& r) {
  ServiceError e;
  // Parsing without exceptions means a body that is not JSON yields a non-object, so the header
  // fallback below still runs.
  const auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_object()) {
    if (j.contains("__type") && j["__type"].is_string()) e.type = j["__type"].get<std::string>();
    // "Message" is read after "message", so when both are strings the capitalized one wins.
    for (const char* key : {"message", "Message"}) {
      if (j.contains(key) && j[key].is_string()) e.message = j[key].get<std::string>();
    }
  }
  if (e.type.empty()) {
    if (const auto it = r.headers.find("x-amzn-errortype"); it != r.headers.end()) e.type = it->second;
  }
  // Keeps what follows the last '#', then cuts from the first ':'; for example
  // "ns#ThrottlingException:extra" becomes "ThrottlingException".
  if (const std::size_t hash = e.type.rfind('#'); hash != std::string::npos) e.type.erase(0, hash + 1);
  if (const std::size_t colon = e.type.find(':'); colon != std::string::npos) e.type.resize(colon);
  if (e.type.empty()) e.type = "UnknownError";
  return e;
}

// Any 5xx status is retried whatever its type; a 4xx is retried only for the throttling types
// listed.
bool retryable(const HttpResponse& r, const ServiceError& e) {
  return r.status >= 500 || e.type == "ThrottlingException" || e.type == "Throttling" ||
         e.type == "RequestLimitExceeded" || e.type == "TooManyRequestsException";
}

void backoff(int attempt) {
  static thread_local std::mt19937 rng(std::random_device{}());
  // The upper bound doubles with each attempt: attempt 1 sleeps 50–100 ms and attempt 2 sleeps
  // 100–200 ms.
  const int cap_ms = 100 << attempt;
  std::uniform_int_distribution<int> dist(cap_ms / 2, cap_ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(dist(rng)));
}

}  // namespace

Result<std::unique_ptr<SsmClient>> SsmClient::New() {
  Result<std::unique_ptr<SsmClient>> out;
  std::unique_ptr<SsmClient> c(new SsmClient());
  Result<std::string> region = c->resolver_.Region();
  if (region.err) {
    out.err = region.err;
    return out;
  }
  c->region_ = region.value;
  c->endpoint_ = env("AWS_ENDPOINT_URL_SSM");
  if (c->endpoint_.empty()) c->endpoint_ = env("AWS_ENDPOINT_URL");
  if (c->endpoint_.empty()) {
    // Regions whose names begin with "cn-" use the .amazonaws.com.cn domain.
    const bool china = c->region_.rfind("cn-", 0) == 0;
    c->endpoint_ = "https://ssm." + c->region_ + (china ? ".amazonaws.com.cn" : ".amazonaws.com");
  }
  while (!c->endpoint_.empty() && c->endpoint_.back() == '/') c->endpoint_.pop_back();
  out.value = std::move(c);
  return out;
}

Result<ParametersPage> SsmClient::GetParametersByPath(const std::string& path,
                                                      const std::string& next_token) {
  Result<ParametersPage> out;
  // If resolving the credentials fails, credentials_ stays empty, so the next call tries again.
  if (!credentials_) {
    Result<AwsCredentials> creds = resolver_.Credentials();
    if (creds.err) {
      out.err = creds.err;
      return out;
    }
    credentials_ = std::move(creds.value);
  }
  // Recursive false lists only the parameters directly under `path`, and WithDecryption returns
  // secure strings decrypted.
  nlohmann::json body = {{"Path", path}, {"Recursive", false}, {"WithDecryption", true}};
  // An empty token asks for the first page; the token from the previous page asks for the next
  // one.
  if (!next_token.empty()) body["NextToken"] = next_token;

  AwsSigning signing{region_, "ssm", credentials_->access_key_id, credentials_->secret_access_key};
  HttpRequest req;
  req.method = "POST";
  req.url = endpoint_ + "/";
  req.headers = {{"Content-Type", "application/x-amz-json-1.1"},
                 {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}};
  if (!credentials_->session_token.empty())
    req.headers.emplace_back("X-Amz-Security-Token", credentials_->session_token);
  req.body = body.dump();
  // `req` points at the stack-local `signing`, and the same request is resent on every attempt
  // below.
  req.signing = &signing;

  // The loop ends only by return. With kSsmMaxAttempts at 3, it sleeps at most twice.
  for (int attempt = 1;; ++attempt) {
    const Result<HttpResponse> r = HttpDo(req);
    if (r.err) {
      if (attempt < kSsmMaxAttempts) {
        backoff(attempt);
        continue;
      }
      out.err = r.err;
      return out;
    }
    if (r.value.status != 200) {
      const ServiceError e = serviceError(r.value);
      if (retryable(r.value, e) && attempt < kSsmMaxAttempts) {
        backoff(attempt);
        continue;
      }
      // The request id is left empty when the header is absent.
      const auto id = r.value.headers.find("x-amzn-requestid");
      out.err = Errorf("%s: %s (status code: %d, request id: %s)", e.type, e.message, r.value.status,
                       id == r.value.headers.end() ? std::string() : id->second);
      return out;
    }
    if (r.value.body.empty()) {
      out.err = Error::New("unexpected EOF");
      return out;
    }
    const auto j = nlohmann::json::parse(r.value.body, nullptr, false);
    if (!j.is_object()) {
      out.err = Error::New("GetParametersByPath: the answer is not a JSON object");
      return out;
    }
    if (j.contains("Parameters") && j["Parameters"].is_array()) {
      for (const auto& p : j["Parameters"]) {
        // Entries without a string Name are skipped; a missing or non-string Value leaves the
        // value empty.
        if (!p.is_object() || !p.contains("Name") || !p["Name"].is_string()) continue;
        Parameter param;
        param.name = p["Name"].get<std::string>();
        if (p.contains("Value") && p["Value"].is_string()) param.value = p["Value"].get<std::string>();
        out.value.parameters.push_back(std::move(param));
      }
    }
    // When NextToken is absent, next_token stays empty, marking the last page.
    if (j.contains("NextToken") && j["NextToken"].is_string())
      out.value.next_token = j["NextToken"].get<std::string>();
    return out;
  }
}

}  // namespace qv::config
