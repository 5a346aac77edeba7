#include "core/zori/session_tables.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(SessionTables, PurgeAndSameSessionProbe) {
  PeerCleanupMap cleanup(8);
  for (uint64_t sub = 0; sub < 50; ++sub) {
    cleanup.insert({7, sub}, {});
    cleanup.insert({8, sub}, {});
  }
  EXPECT_EQ(purge_peer_entries(cleanup, 7), 50u);
  EXPECT_EQ(cleanup.size(), 50u);
  EXPECT_EQ(purge_peer_entries(cleanup, 7), 0u);

  struct Stat {
    SessionId session_id;
    uint64_t count;
  };
  ShardedMap<NodeId, Stat> stats;
  stats.insert(5, Stat{100, 3});
  EXPECT_EQ(get_if_same_session(stats, 5, 100)->count, 3u);
  EXPECT_FALSE(get_if_same_session(stats, 5, 101).has_value());
  EXPECT_FALSE(get_if_same_session(stats, 6, 100).has_value());

  ShardedMap<NodeId, ByteArray<32>> values(4);
  for (NodeId n = 0; n < 20; ++n) values.insert(n, {});
  EXPECT_EQ(collect_table_entries(values).size(), 20u);
}

}  // namespace
}  // namespace zev
