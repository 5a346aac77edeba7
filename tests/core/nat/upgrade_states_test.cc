/*
 * Covers the decisions behind upgrading a peer's path and the per-peer record that paces them. The
 * free functions choose which end initiates, whether to attempt or defer for a pair of NAT
 * classes, and how long to wait. UpgradeStates applies such waits to its entries: an attempt
 * begins with try_begin, is later deferred, backed off or marked done, and may be re-armed. A
 * manual clock makes the waits exact.
 */
#include "core/nat/upgrade_states.h"

#include <gtest/gtest.h>

#include <set>

namespace zev {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The order matters: ActionTable uses positions in this array as the row and column numbers of its
// table.
constexpr NatClass kAll[] = {NatClass::Unknown, NatClass::Open, NatClass::Cone,
                             NatClass::Symmetric};

TEST(UpgradeInitiator, Pairs) {
  struct Case {
    const char* what;
    bool five_addressed, nine_addressed;  // knows its reflex and announced it
    NatClass five, nine;
    bool five_initiates;
  };
  // With both or neither addressed, node 5 initiates in these rows. With one addressed, the other
  // end does, except that an open addressed node initiates towards a symmetric one.
  const Case cases[] = {
      {"neither addressed", false, false, NatClass::Symmetric, NatClass::Open, true},
      {"both addressed", true, true, NatClass::Open, NatClass::Cone, true},
      {"open addressed, cone not", true, false, NatClass::Open, NatClass::Cone, false},
      {"open addressed, symmetric not", true, false, NatClass::Open, NatClass::Symmetric, true},
      {"unknown addressed, open not", true, false, NatClass::Unknown, NatClass::Open, false},
      {"cone not addressed, nine cone addressed", false, true, NatClass::Cone, NatClass::Cone,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool five = should_initiate(5, 9, c.five_addressed, c.nine_addressed, c.five, c.nine);
    // The same pair seen from node 9: ids, addressed flags and classes are all swapped, as each
    // end works out the answer for itself.
    const bool nine = should_initiate(9, 5, c.nine_addressed, c.five_addressed, c.nine, c.five);
    EXPECT_EQ(five, c.five_initiates);
    EXPECT_NE(five, nine);  // exactly one end
  }
  // Every pair of classes and addressings gives exactly one initiator.
  for (NatClass a : kAll) {
    for (NatClass b : kAll) {
      // The two low bits of m give the flags: m = 1 means only the first end is addressed, m = 2
      // only the second.
      for (int m = 0; m < 4; ++m) {
        const bool sa = m & 1, sb = m & 2;
        EXPECT_NE(should_initiate(5, 9, sa, sb, a, b), should_initiate(9, 5, sb, sa, b, a));
      }
    }
  }
}

TEST(UpgradeInitiator, ActionTable) {
  using A = UpgradeAction;
  // Rows are the local class, columns the peer's. The table is symmetric, so both ends reach the
  // same action: open with symmetric is ShortDefer from either side.
  const A want[4][4] = {
      {A::Attempt, A::Attempt, A::ShortDefer, A::LongDefer},
      {A::Attempt, A::Attempt, A::Attempt, A::ShortDefer},
      {A::ShortDefer, A::Attempt, A::ShortDefer, A::ShortDefer},
      {A::LongDefer, A::ShortDefer, A::ShortDefer, A::LongDefer},
  };
  for (int l = 0; l < 4; ++l) {
    for (int p = 0; p < 4; ++p) EXPECT_EQ(upgrade_action(kAll[l], kAll[p]), want[l][p]);
  }
}

TEST(UpgradeDelays, DeferAndBackOffRanges) {
  std::set<int64_t> distinct;
  for (NodeId own = 1; own < 40; ++own) {
    for (NodeId peer : {NodeId{2}, NodeId{0xFFFFFFFF00000001ull}, own * 7919}) {
      SCOPED_TRACE(own);
      const Duration s = upgrade_defer_delay(UpgradeAction::ShortDefer, own, peer);
      EXPECT_GT(s, milliseconds(22500));
      EXPECT_LE(s, seconds(30));
      // The delay depends on its inputs alone, so asking again gives the same value;
      // EntryOperations relies on the same property for back-off.
      EXPECT_EQ(s, upgrade_defer_delay(UpgradeAction::ShortDefer, own, peer));
      distinct.insert(s.count());
      const Duration l = upgrade_defer_delay(UpgradeAction::LongDefer, own, peer);
      EXPECT_GT(l, seconds(225));
      EXPECT_LE(l, seconds(300));
      struct Range {
        uint32_t f;
        Duration lo, hi;
      };
      // The upper bound doubles from 4 s to 64 s at the fifth failure and stays there, even for
      // UINT32_MAX. The lower bound is three quarters of it.
      const Range ranges[] = {{1, seconds(3), seconds(4)},   {2, seconds(6), seconds(8)},
                              {3, seconds(12), seconds(16)}, {4, seconds(24), seconds(32)},
                              {5, seconds(48), seconds(64)}, {UINT32_MAX, seconds(48), seconds(64)}};
      for (const Range& r : ranges) {
        const Duration d = upgrade_back_off_delay(r.f, own, peer);
        EXPECT_GT(d, r.lo) << r.f;
        EXPECT_LE(d, r.hi) << r.f;
      }
    }
  }
  // Different pairs wait different times.
  EXPECT_GT(distinct.size(), 100u);
}

TEST(UpgradeStates, EntryOperations) {
  // Declared before the states that read it, so it outlives them.
  ManualClock clock;
  UpgradeStates s(5, clock);
  EXPECT_TRUE(s.is_due(9));  // absent
  EXPECT_TRUE(s.try_begin(9));
  EXPECT_FALSE(s.try_begin(9));  // in flight
  EXPECT_FALSE(s.is_due(9));
  s.defer(9, seconds(1));
  s.clear_in_flight(9);
  EXPECT_FALSE(s.is_due(9));
  // The deferral ends exactly at 1000 ms: one millisecond earlier the peer is still refused.
  clock.advance(milliseconds(999));
  EXPECT_FALSE(s.try_begin(9));
  clock.advance(milliseconds(1));
  EXPECT_TRUE(s.is_due(9));
  EXPECT_EQ(s.get(9)->failures, 0u);

  s.back_off(9);
  EXPECT_EQ(s.get(9)->failures, 1u);
  const Duration wait = s.get(9)->not_before - clock.now();
  // The clock has not moved since back_off, so the wait equals the computed delay for failure 1,
  // own id 5 and peer 9.
  EXPECT_EQ(wait, upgrade_back_off_delay(1, 5, 9));
  const PeerAddr direct = PeerAddr::udp(*SocketAddr::parse("203.0.113.9:4000"));
  s.mark_done(9, direct);
  // Far beyond the 4 s a first back-off can last, so the done mark alone keeps the peer from being
  // due.
  clock.advance(seconds(100));
  EXPECT_FALSE(s.is_due(9));  // done until re-armed
  // Still on the path it was done on: nothing changes.
  EXPECT_FALSE(s.rearm_if_moved(9, direct));
  EXPECT_FALSE(s.is_due(9));

  // Re-arming keeps an attempt's in-flight mark.
  EXPECT_TRUE(s.try_begin(11));
  s.rearm_all();
  EXPECT_TRUE(s.is_due(9));
  EXPECT_EQ(s.get(9)->failures, 0u);
  EXPECT_TRUE(s.get(11)->in_flight);
  // A peer done on one path and found on another (its link fell back to a
  // relay) is due again with a fresh count, each time it falls back; an
  // entry not done, or absent, is left as it is.
  const PeerAddr relayed = PeerAddr::relayed(*SocketAddr::parse("127.0.0.1:7"), 3);
  for (int fallback = 0; fallback < 2; ++fallback) {
    SCOPED_TRACE(fallback);
    s.back_off(9);
    s.mark_done(9, direct);
    EXPECT_FALSE(s.is_due(9));
    EXPECT_TRUE(s.rearm_if_moved(9, relayed));
    // Due without advancing the clock, so re-arming must also drop the wait that back_off set.
    EXPECT_TRUE(s.is_due(9));
    EXPECT_EQ(s.get(9)->failures, 0u);
    // The first call removed the done mark, so a repeat on the same path has nothing to re-arm.
    EXPECT_FALSE(s.rearm_if_moved(9, relayed));
  }
  s.back_off(9);
  // The entry is not done here, so its failure count must survive.
  EXPECT_FALSE(s.rearm_if_moved(9, direct));
  EXPECT_EQ(s.get(9)->failures, 1u);
  EXPECT_FALSE(s.rearm_if_moved(13, relayed));
  EXPECT_FALSE(s.get(13));
  // Clearing an absent entry leaves it absent; forgetting drops it.
  s.clear_in_flight(12);
  EXPECT_FALSE(s.get(12));
  s.forget(9);
  EXPECT_FALSE(s.get(9));
}

}  // namespace
}  // namespace zev
