#pragma once
// A name and value found in a query, for example in a leading comment.

#include <string>

namespace qv::query {

struct Tag {
  std::string Name;
  std::string Value;

  friend bool operator==(const Tag&, const Tag&) = default;
};

}  // namespace qv::query
