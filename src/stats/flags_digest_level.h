#pragma once
// Digest levels that set one flags word: the SQL protocols and Redis.

#include <cstdint>
#include <shared_mutex>
#include <span>

#include "stats/digest_level.h"

namespace qv::stats {

// SQL digest flags, as named in the digest options' text form.
inline constexpr uint32_t kStripSelectColumns = 0x20;   // "strip_select_columns"
inline constexpr uint32_t kStripUpdateColumns = 0x80;   // "strip_update_columns"
inline constexpr uint32_t kStripInsertColumns = 0x200;  // "strip_insert_columns"

// The digest flags of each level, level 0 first: opaque to this agent, read by the protocol's digest
// functions through Flags().
inline constexpr uint32_t kSqlLevelFlags[] = {
    0, kStripSelectColumns | kStripUpdateColumns | kStripInsertColumns};
inline constexpr uint32_t kRedisLevelFlags[] = {1, 4};

class FlagsDigestLevel final : public DigestLevel {
 public:
  // `flags_by_level` must outlive the level and hold at least one entry; its last entry is the top.
  explicit FlagsDigestLevel(std::span<const uint32_t> flags_by_level)
      : flags_by_level_(flags_by_level), flags_(flags_by_level.front()) {}

  bool Increase() override;
  void Reset() override;

  int Level() const;
  uint32_t Flags() const;

 private:
  const std::span<const uint32_t> flags_by_level_;
  mutable std::shared_mutex mu_;
  int level_ = 0;       // guarded by mu_
  uint32_t flags_ = 0;  // guarded by mu_
};

// The process-wide levels, created on first use.
FlagsDigestLevel& MysqlLevel();
FlagsDigestLevel& PgsqlLevel();
FlagsDigestLevel& RedisLevel();

}  // namespace qv::stats
