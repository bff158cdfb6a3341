#pragma once
// The digest level of the mongo protocol: a sort type and a strip type.

#include <array>
#include <shared_mutex>

#include "stats/digest_level.h"

namespace qv::stats {

// The setting the mongo digest functions read; the numbers are opaque to this agent.
struct MongoDigestTypes {
  int sort = 0;
  int strip = 0;
  friend bool operator==(const MongoDigestTypes&, const MongoDigestTypes&) = default;
};

// Levels 0 to 2, level 0 first.
inline constexpr std::array<MongoDigestTypes, 3> kMongoLevelTypes = {{{2, 2}, {3, 2}, {3, 3}}};

class MongoDigestLevel final : public DigestLevel {
 public:
  MongoDigestLevel() = default;

  bool Increase() override;
  void Reset() override;

  // Stores the given types as the setting and moves the level to the lowest one whose types are both
  // at least these (the top level if none is).
  void SetLevels(int sort_type, int strip_type);

  int Level() const;
  // The setting, read in one piece.
  MongoDigestTypes Types() const;

 private:
  void setLevelsLocked(MongoDigestTypes types);

  mutable std::shared_mutex mu_;
  int level_ = 0;                                 // guarded by mu_
  MongoDigestTypes types_ = kMongoLevelTypes[0];  // guarded by mu_
};

// The process-wide level, created on first use.
MongoDigestLevel& MongoLevel();

}  // namespace qv::stats
