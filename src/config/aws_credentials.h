#pragma once
// The usual way a cloud client finds its region and credentials, read from the process environment:
//   region:      AWS_REGION, AWS_DEFAULT_REGION, the profile's "region" in the shared config file, the
//                instance metadata service;
//   credentials: AWS_ACCESS_KEY_ID + AWS_SECRET_ACCESS_KEY (+ AWS_SESSION_TOKEN), the profile in the shared
//                credentials file, the profile in the shared config file, the instance role from the
//                instance metadata service.
// The profile is AWS_PROFILE (or AWS_DEFAULT_PROFILE), else "default"; the files are
// AWS_SHARED_CREDENTIALS_FILE and AWS_CONFIG_FILE, else ~/.aws/credentials and ~/.aws/config. The
// metadata service is AWS_EC2_METADATA_SERVICE_ENDPOINT (default http://169.254.169.254), asked with a
// session token first; AWS_EC2_METADATA_DISABLED=true keeps it out.
// Used by one task at a time.

#include <map>
#include <optional>
#include <string>

#include "base/error.h"

namespace qv::config {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;  // never printed
  std::string session_token;      // never printed
};

// A section "[name]" of an INI-style shared file, key -> value.
using IniSection = std::map<std::string, std::string>;
// The section `section` of the file at `path`; nothing when the file or the section is missing.
std::optional<IniSection> ReadIniSection(const std::string& path, const std::string& section);

// The instance metadata service.
class InstanceMetadata {
 public:
  InstanceMetadata();
  bool Enabled() const { return enabled_; }
  // GET of a path under /latest/meta-data/ with the session token (taken once, on first use).
  Result<std::string> Get(const std::string& path);

 private:
  std::string endpoint_;
  bool enabled_ = true;
  bool token_tried_ = false;
  std::string token_;
};

class AwsResolver {
 public:
  AwsResolver();

  // The region, or an error when no source names one.
  Result<std::string> Region();
  // Credentials from the first source that has them.
  Result<AwsCredentials> Credentials();

 private:
  std::string profile_;
  std::string credentials_file_;
  std::string config_file_;
  InstanceMetadata imds_;
};

}  // namespace qv::config
