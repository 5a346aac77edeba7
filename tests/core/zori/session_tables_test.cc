/*
 * Checks the tables keyed by peer and session, and the SessionHint that answers lookups in front
 * of them. The first test purges one peer's entries, probes a value by its session, and collects a
 * map's entries. The second builds a fresh Mesh for each case, primes a hint with one lookup,
 * changes the tables, then holds the hint's answers against find_session.
 */
#include "core/zori/session_tables.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/clock.h"
#include "zori_test_support.h"

namespace zev {
namespace {

TEST(SessionTables, PurgeAndSameSessionProbe) {
  PeerCleanupMap cleanup(8);
  for (uint64_t sub = 0; sub < 50; ++sub) {
    // Both peers use the same 50 second key parts, so a purge matching the wrong half of the key
    // would spoil the counts: 100 entries less 50 leaves 50.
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
  // Key 5 exists, but its value belongs to session 100, so asking for 101 finds nothing, just as
  // the absent key 6 does.
  EXPECT_FALSE(get_if_same_session(stats, 5, 101).has_value());
  EXPECT_FALSE(get_if_same_session(stats, 6, 100).has_value());

  ShardedMap<NodeId, ByteArray<32>> values(4);
  for (NodeId n = 0; n < 20; ++n) values.insert(n, {});
  EXPECT_EQ(collect_table_entries(values).size(), 20u);
}

}  // namespace
}  // namespace zev

namespace zev {
namespace session_tables_test {
namespace {

using zori_test::keys_with_id;

const PeerAddr kAddrX = PeerAddr::udp(SocketAddr::v4_loopback(9101));
const PeerAddr kAddrY = PeerAddr::udp(SocketAddr::v4_loopback(9102));
// Same socket address as kAddrX, so only the relayed form tells the two apart.
const PeerAddr kRelayed = PeerAddr::relayed(SocketAddr::v4_loopback(9101), 4);

struct Mesh {
  SessionLayer layer{SystemClock::instance()};

  std::shared_ptr<PeerSession> install(NodeId peer, SessionId id, const PeerAddr& at) {
    // The index is keyed by session id, so inserting the new id would not overwrite the old one:
    // replacing 11 with 12 must leave only 12.
    if (auto old = layer.peers->get(peer)) layer.session_index->remove(old->session->session_id());
    auto s = PeerSession::create(keys_with_id(id), at, 1, false, SystemClock::instance());
    layer.peers->insert_or_assign(peer, PeerEntry{.path = PeerPath::direct(at), .session = s, .node_id = peer});
    layer.session_index->insert_or_assign(id, peer);
    layer.addr_owners->insert_or_assign(at, peer);
    return s;
  }
};

// Whatever the tables did since the hint was taken, it answers what the
// tables answer, and keeps no session alive.
TEST(SessionHint, AnswersAsTheTablesDoAfterEveryChange) {
  struct Probe {
    PeerAddr source;
    SessionId id;
  };
  struct Case {
    const char* name;
    std::function<void(Mesh&)> change;
  };
  const Case cases[] = {
      {"unchanged", [](Mesh&) {}},
      {"session replaced", [](Mesh& m) { m.install(1, 12, kAddrX); }},
      {"peer removed",
       [](Mesh& m) {
         m.layer.peers->remove(1);
         m.layer.session_index->remove(11);
         m.layer.addr_owners->remove(kAddrX);
       }},
      {"peer moved, another took its address",
       [](Mesh& m) {
         m.layer.addr_owners->insert_or_assign(kAddrY, 1);
         m.install(2, 21, kAddrX);
       }},
      {"session replaced from the same address by another peer",
       [](Mesh& m) {
         m.layer.peers->remove(1);
         m.layer.session_index->remove(11);
         // 11 ^ 0x100 is 267, which shares its low byte with 11, so comparing only the low bits
         // would confuse the two sessions.
         m.install(3, 11 ^ 0x100, kAddrX);
       }},
  };
  const Probe probes[] = {{kAddrX, 11}, {kAddrX, 12}, {kAddrY, 11}, {kAddrX, 21},
                          {kRelayed, 11}, {kAddrX, 11 ^ 0x100}, {kAddrY, 99}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mesh m;
    // Held as a task still working on it would: a stale hint would find it.
    auto kept = m.install(1, 11, kAddrX);
    std::weak_ptr<PeerSession> first = kept;
    SessionHint hint;
    auto seen = hint.find(m.layer, kAddrX, 11);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->first, 1u);
    // A result still held here could keep the first session alive and spoil the expiry check
    // below.
    seen.reset();
    c.change(m);
    for (const auto& p : probes) {
      SCOPED_TRACE(p.source.debug() + " " + std::to_string(p.id));
      // The same probe twice: once taken afresh, once from the hint.
      for (int round = 0; round < 2; ++round) {
        auto want = m.layer.find_session(p.source, p.id);
        auto got = hint.find(m.layer, p.source, p.id);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (!want) continue;
        EXPECT_EQ(got->first, want->first);
        EXPECT_EQ(got->second, want->second);
      }
    }
    // The first session is gone once the tables and its task let it go,
    // hint or not.
    kept.reset();
    // Session 11 stays in the tables in the unchanged and moved cases, so expiry is expected only
    // in the other three.
    if (!m.layer.find_session(11)) {
      EXPECT_TRUE(first.expired());
    }
  }
}

}  // namespace
}  // namespace session_tables_test
}  // namespace zev
