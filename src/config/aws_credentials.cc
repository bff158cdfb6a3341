/*
 * Finds the region and credentials from the environment first, then the shared INI files, then the
 * instance metadata service, taking the first source that answers. ReadIniSection parses one
 * section into key/value pairs. InstanceMetadata fetches metadata paths, asking once for a session
 * token and turning itself off when that request gets no answer. AwsResolver fixes the profile and
 * file paths when it is built and queries the sources in that order.
 */
#include "config/aws_credentials.h"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "config/aws_http.h"

namespace qv::config {
namespace {

// Unset and empty variables both give an empty string, so callers treat them alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Removes spaces and tabs at both ends and a trailing carriage return, so files with CRLF line
// ends parse like LF ones.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// A non-empty override variable wins. Without it and without HOME the path is empty, which
// ReadIniSection treats as no file.
std::string homeFile(const char* var, const char* rel) {
  std::string path = env(var);
  if (!path.empty()) return path;
  const std::string home = env("HOME");
  return home.empty() ? std::string() : home + "/" + rel;
}

constexpr std::chrono::milliseconds kImdsConnectTimeout{1000};
constexpr std::chrono::milliseconds kImdsTimeout{2000};

}  // namespace

// Gives nullopt when the file cannot be opened or the section never appears; a section without
// keys gives an empty map. Repeated headers for the same section merge, and a later duplicate key
// overwrites the earlier one.
std::optional<IniSection> ReadIniSection(const std::string& path, const std::string& section) {
  if (path.empty()) return std::nullopt;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::optional<IniSection> out;
  bool inside = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    // The name inside the brackets is trimmed and then compared exactly, including letter case.
    if (t.front() == '[' && t.back() == ']') {
      inside = trim(std::string_view(t).substr(1, t.size() - 2)) == section;
      if (inside && !out) out.emplace();
      continue;
    }
    if (!inside) continue;
    const std::size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    (*out)[trim(std::string_view(t).substr(0, eq))] = trim(std::string_view(t).substr(eq + 1));
  }
  return out;
}

// Trailing slashes are stripped so paths appended with a leading slash are not doubled. The
// service is disabled only when the variable reads "true" in any letter case.
InstanceMetadata::InstanceMetadata() {
  endpoint_ = env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (endpoint_.empty()) endpoint_ = "http://169.254.169.254";
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  std::string disabled = env("AWS_EC2_METADATA_DISABLED");
  for (char& c : disabled) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  enabled_ = disabled != "true";
}

Result<std::string> InstanceMetadata::Get(const std::string& path) {
  Result<std::string> out;
  if (!enabled_) {
    out.err = Error::New("instance metadata service disabled");
    return out;
  }
  // The token is requested at most once per object, whatever the outcome; a non-200 answer leaves
  // token_ empty, and later requests go without the header.
  if (!token_tried_) {
    token_tried_ = true;
    HttpRequest req;
    req.method = "PUT";
    req.url = endpoint_ + "/latest/api/token";
    req.headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}};
    req.no_proxy = true;
    req.connect_timeout = kImdsConnectTimeout;
    req.timeout = kImdsTimeout;
    const Result<HttpResponse> r = HttpDo(req);
    if (r.err) {
      // Nothing answers: this is no cloud instance, and asking again would only wait again.
      enabled_ = false;
      out.err = r.err;
      return out;
    }
    // Any other answer than a token means a service without sessions: go on without one.
    if (r.value.status == 200) token_ = r.value.body;
  }
  HttpRequest req;
  req.url = endpoint_ + "/latest/meta-data/" + path;
  if (!token_.empty()) req.headers = {{"X-aws-ec2-metadata-token", token_}};
  req.no_proxy = true;
  req.connect_timeout = kImdsConnectTimeout;
  req.timeout = kImdsTimeout;
  const Result<HttpResponse> r = HttpDo(req);
  if (r.err) {
    out.err = r.err;
    return out;
  }
  // A reachable service that refuses the path gives an error naming the path and status, and
  // enabled_ stays as it is.
  if (r.value.status != 200) {
    out.err = Errorf("instance metadata %s: status %d", path, r.value.status);
    return out;
  }
  out.value = r.value.body;
  return out;
}

AwsResolver::AwsResolver() {
  profile_ = env("AWS_PROFILE");
  if (profile_.empty()) profile_ = env("AWS_DEFAULT_PROFILE");
  if (profile_.empty()) profile_ = "default";
  credentials_file_ = homeFile("AWS_SHARED_CREDENTIALS_FILE", ".aws/credentials");
  config_file_ = homeFile("AWS_CONFIG_FILE", ".aws/config");
}

// Order: the two region variables, then the profile's section in the config file ("default",
// otherwise "profile NAME"), then the metadata region, trimmed.
Result<std::string> AwsResolver::Region() {
  Result<std::string> out;
  for (const char* var : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    out.value = env(var);
    if (!out.value.empty()) return out;
  }
  const std::string section = profile_ == "default" ? profile_ : "profile " + profile_;
  if (const auto s = ReadIniSection(config_file_, section)) {
    if (const auto it = s->find("region"); it != s->end() && !it->second.empty()) {
      out.value = it->second;
      return out;
    }
  }
  if (imds_.Enabled()) {
    const Result<std::string> r = imds_.Get("placement/region");
    if (!r.err && !r.value.empty()) {
      out.value = trim(r.value);
      return out;
    }
  }
  out.err = Error::New("no AWS region: set AWS_REGION or a region in the shared config file");
  return out;
}

// The alternate pair replaces both values whenever either of the first pair is empty, so keys from
// the two pairs are never mixed. The session token comes from the environment only with
// environment keys.
Result<AwsCredentials> AwsResolver::Credentials() {
  Result<AwsCredentials> out;
  AwsCredentials& c = out.value;
  c.access_key_id = env("AWS_ACCESS_KEY_ID");
  c.secret_access_key = env("AWS_SECRET_ACCESS_KEY");
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    c.access_key_id = env("AWS_ACCESS_KEY");
    c.secret_access_key = env("AWS_SECRET_KEY");
  }
  if (!c.access_key_id.empty() && !c.secret_access_key.empty()) {
    c.session_token = env("AWS_SESSION_TOKEN");
    return out;
  }
  // The credentials file uses the bare profile name and the config file the prefixed one. The
  // first file with both keys non-empty wins; the token is optional.
  const std::string config_section = profile_ == "default" ? profile_ : "profile " + profile_;
  for (const auto& [path, section] :
       {std::pair{credentials_file_, profile_}, std::pair{config_file_, config_section}}) {
    const auto s = ReadIniSection(path, section);
    if (!s) continue;
    const auto id = s->find("aws_access_key_id");
    const auto secret = s->find("aws_secret_access_key");
    if (id == s->end() || secret == s->end() || id->second.empty() || secret->second.empty()) continue;
    c.access_key_id = id->second;
    c.secret_access_key = secret->second;
    const auto token = s->find("aws_session_token");
    c.session_token = token == s->end() ? std::string() : token->second;
    return out;
  }
  if (imds_.Enabled()) {
    const Result<std::string> roles = imds_.Get("iam/security-credentials/");
    if (!roles.err) {
      // Only the first line of the role listing is used as the role name.
      const std::string role = trim(roles.value.substr(0, roles.value.find('\n')));
      const Result<std::string> doc = imds_.Get("iam/security-credentials/" + role);
      if (!role.empty() && !doc.err) {
        // Parsing without exceptions gives a discarded value on bad JSON, which fails is_object. A
        // missing Code counts as success.
        const auto j = nlohmann::json::parse(doc.value, nullptr, false);
        if (j.is_object() && j.value("Code", "Success") == "Success" && j.contains("AccessKeyId") &&
            j.contains("SecretAccessKey") && j["AccessKeyId"].is_string() &&
            j["SecretAccessKey"].is_string()) {
          c.access_key_id = j["AccessKeyId"].get<std::string>();
          c.secret_access_key = j["SecretAccessKey"].get<std::string>();
          c.session_token =
              j.contains("Token") && j["Token"].is_string() ? j["Token"].get<std::string>() : "";
          return out;
        }
      }
    }
  }
  // Clears any partial values from earlier steps so an error never comes with stale keys.
  out.value = AwsCredentials{};
  out.err = Error::New(
      "no AWS credentials: none in the environment, the shared credentials or config file (profile " +
      profile_ + "), or the instance metadata service");
  return out;
}

}  // namespace qv::config
