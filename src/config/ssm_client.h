#pragma once
// The parameter store client: GetParametersByPath of the cloud's systems manager service, over its
// JSON 1.1 protocol (POST / with "X-Amz-Target: AmazonSSM.GetParametersByPath"), signed with
// Signature Version 4. The endpoint is AWS_ENDPOINT_URL_SSM, else AWS_ENDPOINT_URL, else the regional
// https://ssm.REGION.amazonaws.com. Region and credentials come from AwsResolver; the credentials are
// looked up at the first call. A failed exchange is tried up to three times when the service is busy or
// failing (status 5xx, throttling) or did not answer. Used by one task at a time.

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "config/aws_credentials.h"
#include "config/parameter_store.h"

namespace qv::config {

class SsmClient final : public ParameterLister {
 public:
  // An error when no region can be found.
  static Result<std::unique_ptr<SsmClient>> New();

  const std::string& Region() const { return region_; }
  const std::string& Endpoint() const { return endpoint_; }

  // Errors read "TYPE: MESSAGE (status code: N, request id: ID)" for an answer of the service.
  Result<ParametersPage> GetParametersByPath(const std::string& path, const std::string& next_token) override;

 private:
  SsmClient() = default;

  AwsResolver resolver_;
  std::string region_;
  std::string endpoint_;
  std::optional<AwsCredentials> credentials_;
};

inline constexpr int kSsmMaxAttempts = 3;

}  // namespace qv::config
