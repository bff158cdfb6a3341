#pragma once
// The digest level of a protocol: how coarse its digest functions make query families.

#include <string_view>

namespace qv::stats {

// Raised one step at a time by the digest rate guard when too many distinct digests appear; persists
// for the life of the process. Implementations guard their setting with their own read-write lock, so
// any thread may call any operation.
class DigestLevel {
 public:
  virtual ~DigestLevel() = default;
  // Raises the level one step and applies that level's setting; false, changing nothing, at the top.
  virtual bool Increase() = 0;
  // Back to level 0 and its setting.
  virtual void Reset() = 0;
};

// The process-wide level of the protocol an agent metric name stands for: "qv_mongo_query",
// "qv_mysql_query", "qv_pgsql_query", "qv_redis_query"; nullptr for any other name.
DigestLevel* DigestLevelForAgent(std::string_view agent_metric_name);

}  // namespace qv::stats
