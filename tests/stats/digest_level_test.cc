/*
 * Exercises the digest-level objects. FlagsDigestLevel steps through a table of flag words, and
 * MongoDigestLevel steps through three pairs of types, each with Increase, Reset and Level. The
 * process-wide levels, one per protocol, are looked up by agent name. Several threads read Types,
 * Flags and Level while another thread keeps raising and resetting them.
 */
#include "stats/digest_level.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "stats/flags_digest_level.h"
#include "stats/mongo_digest_level.h"

namespace qv::stats {
namespace {

TEST(FlagsDigestLevel, RaisesToItsTopOnceAndResetStartsAgain) {
  struct Case {
    const char* name;
    // Flags() is the table entry at the current level; these tables give level 0 and level 1, and
    // 1 is the top.
    std::span<const uint32_t> table;
    uint32_t level0;
    uint32_t level1;
  };
  const std::vector<Case> cases = {
      {"sql", kSqlLevelFlags, 0, 672},
      {"redis", kRedisLevelFlags, 1, 4},
  };
  for (const Case& c : cases) {
    FlagsDigestLevel level(c.table);
    EXPECT_EQ(level.Flags(), c.level0) << c.name;
    EXPECT_TRUE(level.Increase()) << c.name;
    EXPECT_EQ(level.Level(), 1) << c.name;
    EXPECT_EQ(level.Flags(), c.level1) << c.name;
    // At the top, Increase returns false and leaves the level and flags as they were.
    EXPECT_FALSE(level.Increase()) << c.name;
    EXPECT_EQ(level.Level(), 1) << c.name;
    EXPECT_EQ(level.Flags(), c.level1) << c.name;
    level.Reset();
    EXPECT_EQ(level.Level(), 0) << c.name;
    EXPECT_EQ(level.Flags(), c.level0) << c.name;
    // After Reset the climb works again, so the top is not remembered.
    EXPECT_TRUE(level.Increase()) << c.name;
  }
  // 0x20 + 0x80 + 0x200 = 32 + 128 + 512 = 672, the sql level-1 value expected above.
  EXPECT_EQ(kSqlLevelFlags[1], 0x20u | 0x80u | 0x200u);
}

TEST(MongoDigestLevel, ClimbsThroughItsThreeLevels) {
  MongoDigestLevel level;
  // The pair is {sort, strip}: level 0 is {2,2}, level 1 raises sort to 3, and level 2 raises
  // strip to 3.
  EXPECT_EQ(level.Types(), (MongoDigestTypes{2, 2}));
  EXPECT_TRUE(level.Increase());
  EXPECT_EQ(level.Level(), 1);
  EXPECT_EQ(level.Types(), (MongoDigestTypes{3, 2}));
  EXPECT_TRUE(level.Increase());
  EXPECT_EQ(level.Level(), 2);
  EXPECT_EQ(level.Types(), (MongoDigestTypes{3, 3}));
  EXPECT_FALSE(level.Increase());
  EXPECT_EQ(level.Types(), (MongoDigestTypes{3, 3}));
  level.Reset();
  EXPECT_EQ(level.Level(), 0);
  EXPECT_EQ(level.Types(), (MongoDigestTypes{2, 2}));
}

TEST(MongoDigestLevel, SetLevelsKeepsTheTypesAndFindsTheLowestLevelCoveringThem) {
  struct Case {
    int sort, strip, level;
  };
  // Level is the lowest whose pair is at least the given one in both fields: {2,3} needs strip 3,
  // so it gets 2. When no level covers the pair, as with {4,2} or {9,9}, the top level 2 is
  // chosen, and Types still returns the given numbers.
  const std::vector<Case> cases = {
      {2, 2, 0}, {3, 2, 1}, {3, 3, 2}, {1, 1, 0}, {2, 3, 2}, {1, 2, 0}, {4, 2, 2}, {9, 9, 2},
  };
  for (const Case& c : cases) {
    MongoDigestLevel level;
    level.SetLevels(c.sort, c.strip);
    EXPECT_EQ(level.Level(), c.level) << c.sort << "," << c.strip;
    EXPECT_EQ(level.Types(), (MongoDigestTypes{c.sort, c.strip}));
  }
}

TEST(DigestLevel, AgentNamesSelectTheProcessWideLevelOfTheirProtocol) {
  EXPECT_EQ(DigestLevelForAgent("qv_mongo_query"), &MongoLevel());
  EXPECT_EQ(DigestLevelForAgent("qv_mysql_query"), &MysqlLevel());
  EXPECT_EQ(DigestLevelForAgent("qv_pgsql_query"), &PgsqlLevel());
  EXPECT_EQ(DigestLevelForAgent("qv_redis_query"), &RedisLevel());
  EXPECT_NE(static_cast<void*>(&MysqlLevel()), static_cast<void*>(&PgsqlLevel()));
  // Only exact names match: a trailing space, upper case or another agent gives nullptr.
  for (const char* other : {"qv_es_query", "", "qv_mysql_query ", "QV_MYSQL_QUERY"})
    EXPECT_EQ(DigestLevelForAgent(other), nullptr) << other;

  // The mysql level starts at 0, is raised once, and can be raised again after a reset.
  DigestLevel* mysql = DigestLevelForAgent("qv_mysql_query");
  // These levels are shared by the whole process, so the test resets first in case an earlier one
  // raised it, and resets again at the end for later tests.
  mysql->Reset();
  EXPECT_TRUE(mysql->Increase());
  EXPECT_FALSE(mysql->Increase());
  EXPECT_EQ(MysqlLevel().Flags(), 672u);
  // Raising mysql leaves pgsql at its own level-0 flags, 0.
  EXPECT_EQ(PgsqlLevel().Flags(), 0u);  // its own setting
  mysql->Reset();
  EXPECT_TRUE(mysql->Increase());
  mysql->Reset();
}

// Readers on other threads must only ever see a whole setting of the table, never half of one.
TEST(DigestLevel, ReadersSeeWholeSettingsWhileTheGuardChangesThem) {
  MongoDigestLevel mongo;
  FlagsDigestLevel sql(kSqlLevelFlags);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  auto read = [&] {
    while (!done.load()) {
      const MongoDigestTypes t = mongo.Types();
      // A read counts as torn unless the pair equals one of the table's pairs exactly.
      if (std::find(kMongoLevelTypes.begin(), kMongoLevelTypes.end(), t) == kMongoLevelTypes.end()) ++torn;
      const uint32_t f = sql.Flags();
      if (f != kSqlLevelFlags[0] && f != kSqlLevelFlags[1]) ++torn;
      const int l = mongo.Level();
      if (l < 0 || l > 2) ++torn;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) readers.emplace_back(read);
  std::thread writer([&] {
    for (int i = 0; i < 3000; ++i) {
      // Climbs mongo to its top; the loop stops when Increase returns false.
      while (mongo.Increase()) {
      }
      sql.Increase();
      mongo.Reset();
      sql.Reset();
    }
  });
  // The writer is joined before done is set, so the readers keep reading through every change. The
  // writer's last steps are resets, so both levels end at 0.
  writer.join();
  done.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(mongo.Level(), 0);
  EXPECT_EQ(sql.Level(), 0);
}

}  // namespace
}  // namespace qv::stats
