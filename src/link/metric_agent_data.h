#pragma once
// MetricAgentData: a typed name and value about a connection, sent by the sibling metrics agent over
// the inter-agent link.

#include <cstdint>
#include <string>

namespace qv::link {

// The kind of information a MetricAgentData record carries; 0 means none.
using MetricAgentDataType = std::uint8_t;

struct MetricAgentData {
  MetricAgentDataType Type = 0;
  std::string Name;
  std::string Value;
};

}  // namespace qv::link
