/*
 * Steps a protocol's digest flags through a fixed table under a read-write lock, with writers
 * taking it exclusively and readers shared, so Level and Flags each return a consistent value.
 */
#include "stats/flags_digest_level.h"

#include <mutex>

namespace qv::stats {

bool FlagsDigestLevel::Increase() {
  std::unique_lock lock(mu_);
  // For example, kSqlLevelFlags has two entries, so one Increase from level 0 reaches level 1 and
  // the next Increase returns false.
  if (static_cast<size_t>(level_) + 1 >= flags_by_level_.size()) return false;
  ++level_;
  flags_ = flags_by_level_[level_];
  return true;
}

void FlagsDigestLevel::Reset() {
  std::unique_lock lock(mu_);
  level_ = 0;
  flags_ = flags_by_level_.front();
}

int FlagsDigestLevel::Level() const {
  std::shared_lock lock(mu_);
  return level_;
}

uint32_t FlagsDigestLevel::Flags() const {
  std::shared_lock lock(mu_);
  return flags_;
}

FlagsDigestLevel& MysqlLevel() {
  static FlagsDigestLevel level(kSqlLevelFlags);
  return level;
}

FlagsDigestLevel& PgsqlLevel() {
  static FlagsDigestLevel level(kSqlLevelFlags);
  return level;
}

FlagsDigestLevel& RedisLevel() {
  static FlagsDigestLevel level(kRedisLevelFlags);
  return level;
}

}  // namespace qv::stats
