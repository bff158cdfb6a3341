/*
 * Maps an agent metric name to the process-wide digest level of its protocol by exact string
 * comparison; mongo has its own level type, and the other three are FlagsDigestLevel instances.
 */
#include "stats/digest_level.h"

#include "stats/flags_digest_level.h"
#include "stats/mongo_digest_level.h"

namespace qv::stats {

DigestLevel* DigestLevelForAgent(std::string_view agent_metric_name) {
  if (agent_metric_name == "qv_mongo_query") return &MongoLevel();
  if (agent_metric_name == "qv_mysql_query") return &MysqlLevel();
  if (agent_metric_name == "qv_pgsql_query") return &PgsqlLevel();
  if (agent_metric_name == "qv_redis_query") return &RedisLevel();
  return nullptr;
}

}  // namespace qv::stats
