#include "tcp/connection_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tcp/reassembly.h"

namespace qv::tcp {
namespace {

std::shared_ptr<tcpConnection> Conn(tcpConnectionKey key) {
  return std::make_shared<tcpConnection>(key, nullptr);
}

// The table's entries, checked against a model after every operation of a long random sequence. Keys
// come from a small range so that clusters form, wrap around the array's end and get broken up by
// erasures; the table starts small so that it grows several times on the way.
TEST(ConnectionTable, AgreesWithAMapThroughInsertsErasuresAndGrowth) {
  std::mt19937_64 rng(7);
  connectionTable table(2);
  std::map<tcpConnectionKey, std::shared_ptr<tcpConnection>> model;
  for (int step = 0; step < 20000; ++step) {
    const tcpConnectionKey key = rng() % 3000;  // 0 is a key like any other
    const bool present = model.count(key) != 0;
    if (rng() % 3 != 0 && !present) {
      auto conn = Conn(key);
      table.insert(key, {.conn = conn, .usageListNode = static_cast<std::uint32_t>(key)});
      model[key] = conn;
    } else {
      std::shared_ptr<tcpConnection> out = table.erase(key);
      EXPECT_EQ(out, present ? model[key] : nullptr) << "erase of key " << key << " at step " << step;
      model.erase(key);
    }
    ASSERT_EQ(table.size(), model.size());
    if (step % 997 == 0) {
      for (tcpConnectionKey k = 0; k < 3000; ++k) {
        connectionEntry* found = table.find(k);
        auto m = model.find(k);
        ASSERT_EQ(found != nullptr, m != model.end()) << "key " << k << " at step " << step;
        if (found != nullptr) {
          EXPECT_EQ(found->conn, m->second);
          // The entry's own fields travel with it through the moves of erasure and growth.
          EXPECT_EQ(found->usageListNode, k);
        }
      }
    }
  }
  std::size_t visited = 0;
  table.forEach([&](const std::shared_ptr<tcpConnection>& conn) {
    ++visited;
    EXPECT_EQ(model.at(conn->key), conn);
  });
  EXPECT_EQ(visited, model.size());
}

TEST(ConnectionTable, ClearDropsEveryReference) {
  connectionTable table(4);
  auto conn = Conn(42);
  table.insert(42, {.conn = conn});
  table.insert(0, {.conn = Conn(0)});
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.find(42), nullptr);
  EXPECT_EQ(table.find(0), nullptr);
  EXPECT_EQ(conn.use_count(), 1);
  EXPECT_EQ(table.erase(42), nullptr);
}

}  // namespace
}  // namespace qv::tcp
