/*
 * Keeps the mongo digest setting and the level it corresponds to under one read-write lock. Every
 * writer goes through setLevelsLocked, which stores the types and derives the level from
 * kMongoLevelTypes.
 */
#include "stats/mongo_digest_level.h"

#include <mutex>

namespace qv::stats {

namespace {
constexpr int kTopLevel = static_cast<int>(kMongoLevelTypes.size()) - 1;
}  // namespace

void MongoDigestLevel::setLevelsLocked(MongoDigestTypes types) {
  types_ = types;
  level_ = kTopLevel;
  // For example, SetLevels(3, 2) skips level 0 ({2,2}, whose sort is too low) and stops at level 1
  // ({3,2}); the top level is never tested because it is the default.
  for (int level = 0; level < kTopLevel; ++level) {
    const MongoDigestTypes& t = kMongoLevelTypes[level];
    if (t.sort >= types.sort && t.strip >= types.strip) {
      level_ = level;
      break;
    }
  }
}

bool MongoDigestLevel::Increase() {
  std::unique_lock lock(mu_);
  if (level_ >= kTopLevel) return false;
  setLevelsLocked(kMongoLevelTypes[level_ + 1]);
  return true;
}

void MongoDigestLevel::Reset() {
  std::unique_lock lock(mu_);
  setLevelsLocked(kMongoLevelTypes[0]);
}

void MongoDigestLevel::SetLevels(int sort_type, int strip_type) {
  std::unique_lock lock(mu_);
  setLevelsLocked({sort_type, strip_type});
}

int MongoDigestLevel::Level() const {
  std::shared_lock lock(mu_);
  return level_;
}

MongoDigestTypes MongoDigestLevel::Types() const {
  std::shared_lock lock(mu_);
  return types_;
}

MongoDigestLevel& MongoLevel() {
  static MongoDigestLevel level;
  return level;
}

}  // namespace qv::stats
