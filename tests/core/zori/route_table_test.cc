#include "core/zori/route_table.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zev {
namespace {

using namespace std::chrono_literals;

PeerAddr addr(uint16_t port) { return PeerAddr::udp(SocketAddr::v4({127, 0, 0, 1}, port)); }

struct Fixture {
  ManualClock clock;
  RouteTable table{clock, 90s};
};

TEST(RouteTable, NextHopPrefersTheStrictlyLowerMetricAndTheSecondOnATie) {
  struct Case {
    uint16_t first, second;
    uint16_t want_port;
  };
  for (Case c : std::vector<Case>{{3, 3, 2}, {2, 3, 1}, {4, 3, 2}}) {
    Fixture f;
    f.table.offer_route_candidate_by_addr(9, addr(1), c.first);
    f.table.update_direct_adjacency_routes(9, addr(2));
    ASSERT_TRUE(f.table.write_if_token(9, f.table.entry(9)->token, [&](RouteEntry& e, WriteOutcome&) {
      e.second.metric = c.second;
    }).ok());
    EXPECT_EQ(f.table.next_hop(9), addr(c.want_port)) << c.first << "/" << c.second;
  }
  Fixture f;
  EXPECT_FALSE(f.table.next_hop(9));
}

TEST(RouteTable, FreshnessIsInclusiveOfTheMaximumAge) {
  Fixture f;
  f.table.offer_route_candidate_by_addr(9, addr(1), 2);
  f.clock.advance(90s);
  EXPECT_EQ(f.table.next_hop(9), addr(1));
  EXPECT_TRUE(f.table.snapshot(9)->first_fresh);
  f.clock.advance(1ns);
  EXPECT_FALSE(f.table.next_hop(9));
  EXPECT_FALSE(f.table.snapshot(9)->best);
}

TEST(RouteTable, CandidateOffers) {
  Fixture f;
  const uint64_t t1 = f.table.offer_route_candidate_by_addr(9, addr(1), 5);
  EXPECT_EQ(f.table.entry_count(), 1u);
  // Equal metric, same address: only the instant moves; the token stays.
  f.clock.advance(10s);
  EXPECT_EQ(f.table.offer_route_candidate_by_addr(9, addr(1), 5), t1);
  EXPECT_EQ(f.table.entry(9)->first.instant, f.clock.now());
  // Equal metric, other address: refused, nothing moves.
  f.clock.advance(10s);
  EXPECT_EQ(f.table.offer_route_candidate_by_addr(9, addr(2), 5), t1);
  EXPECT_EQ(f.table.entry(9)->first.next_hop, addr(1));
  EXPECT_NE(f.table.entry(9)->first.instant, f.clock.now());
  // Lower metric replaces, with a new token.
  const uint64_t t2 = f.table.offer_route_candidate(9, addr(3), NodeId{33}, 4);
  EXPECT_NE(t2, t1);
  EXPECT_EQ(f.table.next_hop_node(9), std::make_pair(NodeId{33}, addr(3)));
  // A candidate that aged out gives way to any offer.
  f.clock.advance(91s);
  f.table.offer_route_candidate_by_addr(9, addr(4), 9);
  EXPECT_EQ(f.table.next_hop(9), addr(4));
  EXPECT_FALSE(f.table.next_hop_node(9));  // an address-only first slot names no node
  EXPECT_EQ(f.table.entry_count(), 1u);
}

TEST(RouteTable, ConditionalWritesAndTheWrappedCounter) {
  Fixture f;
  const uint64_t tok = f.table.update_direct_adjacency_routes(9, addr(1));
  EXPECT_NE(tok, 0u);
  EXPECT_EQ(f.table.get(9), addr(1));
  // A stale token is refused and changes nothing.
  auto stale = f.table.write_if_token(9, tok + 100, [](RouteEntry& e, WriteOutcome&) {
    e.second = RouteSlot{};
  });
  EXPECT_FALSE(stale.ok());
  EXPECT_TRUE(f.table.next_hop(9));
  // Emptying the entry removes it and lowers the count.
  auto ok = f.table.write_if_token(9, tok, [](RouteEntry& e, WriteOutcome& o) {
    e.second = RouteSlot{};
    o.removed = true;
  });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->before, addr(1));
  EXPECT_FALSE(ok->after);
  EXPECT_FALSE(f.table.entry(9));
  EXPECT_EQ(f.table.entry_count(), 0u);
  // An absent entry is written with token 0 and inserted only with a slot.
  const Instant now = f.clock.now();
  ASSERT_TRUE(f.table.write_if_token(9, 0, [](RouteEntry&, WriteOutcome&) {}).ok());
  EXPECT_FALSE(f.table.entry(9));
  ASSERT_TRUE(f.table.write_if_token(9, 0, [&](RouteEntry& e, WriteOutcome& o) {
    e.first = RouteSlot::by_addr(addr(2), 1, now);
    o.installed = true;
  }).ok());
  EXPECT_EQ(f.table.entry_count(), 1u);
  // Once the counter has handed out its largest value, conditional writes stop.
  f.table.set_change_counter(UINT64_MAX);
  f.table.offer_route_candidate_by_addr(9, addr(3), 0);  // takes UINT64_MAX
  EXPECT_TRUE(f.table.wrapped());
  const uint64_t cur = f.table.entry(9)->token;
  EXPECT_FALSE(f.table.write_if_token(9, cur, [](RouteEntry&, WriteOutcome&) {}).ok());
}

TEST(RouteTable, WithdrawRemovesTheSendersSlotsOnly) {
  Fixture f;
  // Equal metrics: the second slot (learnt from node 5) is effective.
  f.table.offer_route_candidate_by_addr(9, addr(1), 2);
  ASSERT_TRUE(f.table.write_if_token(9, f.table.entry(9)->token, [&](RouteEntry& e, WriteOutcome&) {
    e.second = RouteSlot::by_node(5, addr(5), 2, f.clock.now());
  }).ok());
  EXPECT_EQ(f.table.next_hop(9), addr(5));
  auto w = f.table.withdraw(9, 5, addr(5));
  EXPECT_TRUE(w.removed);
  EXPECT_TRUE(w.reachable);
  EXPECT_TRUE(w.effective_changed());
  EXPECT_EQ(w.after, addr(1));
  // A routed sender's address belongs to another node: no address match.
  auto none = f.table.withdraw(9, 6, std::nullopt);
  EXPECT_FALSE(none.removed);
  // The last route goes; the entry with it.
  auto last = f.table.withdraw(9, 7, addr(1));
  EXPECT_TRUE(last.removed);
  EXPECT_FALSE(last.reachable);
  EXPECT_EQ(f.table.entry_count(), 0u);
  EXPECT_FALSE(f.table.withdraw(9, 7, addr(1)).removed);
}

TEST(RouteTable, LivenessExpiry) {
  Fixture f;
  f.table.offer_route_candidate_by_addr(1, addr(1), 2);  // only slot: will expire
  f.table.offer_route_candidate_by_addr(2, addr(1), 2);  // expires, its second slot stays
  f.clock.advance(1ns);
  f.table.offer_route_candidate_by_addr(3, addr(1), 2);  // exactly 90 s old at the pass
  f.table.update_direct_adjacency_routes(2, addr(2));
  f.clock.advance(90s);
  const uint64_t tok2 = f.table.entry(2)->token;
  const uint64_t tok3 = f.table.entry(3)->token;
  const uint64_t counter = f.table.change_counter();
  EXPECT_EQ(f.table.expire_slots(90s), 2u);
  EXPECT_FALSE(f.table.entry(1));
  EXPECT_EQ(f.table.entry_count(), 2u);
  ASSERT_TRUE(f.table.entry(2));
  EXPECT_TRUE(f.table.entry(2)->first.empty());
  EXPECT_FALSE(f.table.entry(2)->second.empty());
  EXPECT_NE(f.table.entry(2)->token, tok2);
  EXPECT_EQ(f.table.entry(3)->token, tok3);
  EXPECT_EQ(f.table.change_counter(), counter + 1);  // exactly one new token
  f.clock.advance(1ns);
  EXPECT_EQ(f.table.expire_slots(90s), 2u);
  EXPECT_EQ(f.table.entry_count(), 0u);
}

TEST(RouteTable, IterSlotsAndClearDirect) {
  Fixture f;
  f.table.offer_route_candidate_by_addr(9, addr(1), 2);
  const uint64_t tok = f.table.update_direct_adjacency_routes(9, addr(2));
  f.table.update_direct_adjacency_routes(8, addr(3));
  auto slots = f.table.iter_slots();
  EXPECT_EQ(slots.size(), 3u);
  EXPECT_FALSE(f.table.clear_direct_if_token(9, tok + 1));
  EXPECT_TRUE(f.table.clear_direct_if_token(9, tok));
  EXPECT_EQ(f.table.next_hop(9), addr(1));
}

}  // namespace
}  // namespace zev
