#pragma once
// Reading option values from the parameter store: the parameters directly under each path prefix.
//
// For each prefix of a comma-separated list, in order (empty pieces name no prefix): "/" is appended unless
// the prefix ends with it; the parameters under that path are listed with decryption, page by page, until the
// continuation token is empty or repeats the one just used; every parameter whose name is longer than the
// prefix gives the key (the name without the prefix when it starts with it, else the whole name) and its
// value. The first value seen for a key wins, so earlier prefixes and earlier pages take precedence.
// Called from the start-up task.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qv::config {

struct Parameter {
  std::string name;
  std::string value;
};

struct ParametersPage {
  std::vector<Parameter> parameters;
  std::string next_token;  // empty on the last page
};

// Lists the parameters directly under a path (not recursively), decrypting secure values.
class ParameterLister {
 public:
  virtual ~ParameterLister() = default;
  // One page; `next_token` is empty for the first. An empty answer is the error "unexpected EOF".
  virtual Result<ParametersPage> GetParametersByPath(const std::string& path,
                                                     const std::string& next_token) = 0;
};

// Key -> value in the order first seen. A failed call returns its error.
Result<std::vector<std::pair<std::string, std::string>>> ReadParameterStore(ParameterLister& lister,
                                                                            std::string_view prefixes);

// Pages read for one prefix before the listing is given up as endless (a service that keeps handing
// out new tokens).
inline constexpr int kMaxParameterPages = 10000;

}  // namespace qv::config
