/*
 * Covers the per-node channel state: which registry it reads, whether Subscribes without a
 * registry are admitted, the locks per member, and the bounded memory of recent rejections.
 * RosterGenerations is tested beside it as a bounded table of per-peer change numbers. Time is
 * passed in as plain Instants, so expiry is tested without waiting.
 */
#include "core/zori/channel_state.h"

#include <gtest/gtest.h>

#include "platform/log_capture.h"

namespace zev {
namespace {

// The whole text is what LogCapture counts, so any rewording of the warning must be made here too.
// The escapes are the UTF-8 bytes of a dash.
constexpr const char* kNoRegistryWarning =
    "channel auth: no ChannelConfigRegistry installed \xE2\x80\x94 every Subscribe is refused. "
    "Install a registry via `set_channel_configs`, or record the intent with "
    "`ZoriNodeConfig::with_unregistered_channel_policy(...)`.";

TEST(ChannelState, BuiltWithAnEmptyRegistryThatCanBeReplacedAndRemoved) {
  ChannelState state(UnregisteredChannelPolicy{});
  auto first = state.registry();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->find("orders").has_value());

  auto next = std::make_shared<ChannelConfigRegistry>();
  next->insert(ChannelConfig(ChannelName::create("orders").value()));
  state.set_registry(next);
  EXPECT_EQ(state.registry(), next);
  EXPECT_TRUE(state.registry()->find("orders").has_value());

  // Null removes the registry outright; the empty one from construction does not come back.
  state.set_registry(nullptr);
  EXPECT_FALSE(state.registry());
  EXPECT_FALSE(state.token_cache.get());
}

// A node built from an identity reads the identity's registry; removing the
// node's registry leaves the identity's in place.
TEST(ChannelState, IdentityStateIsSharedAndSettingARegistryLeavesIt) {
  ChannelState one(UnregisteredChannelPolicy{});
  ChannelState two(UnregisteredChannelPolicy{});
  auto shared = std::make_shared<IdentityChannelState>();
  one.set_identity_state(shared);
  two.set_identity_state(shared);
  // The node hands out the identity's own registry object, not a copy, which is why the insert
  // below shows through the other node.
  EXPECT_EQ(one.registry(), shared->channel_configs);
  shared->channel_configs->insert(ChannelConfig(ChannelName::create("orders").value()));
  EXPECT_TRUE(two.registry()->find("orders").has_value());

  one.set_registry(nullptr);
  EXPECT_FALSE(one.registry());
  // Removal moves this node off the shared state instead of clearing the pointer inside it, which
  // would take the registry from the other node as well.
  EXPECT_NE(one.identity_state(), shared);
  EXPECT_TRUE(shared->channel_configs);
  EXPECT_EQ(two.registry(), shared->channel_configs);
  // A null state is no state: the node keeps the one it has.
  two.set_identity_state(nullptr);
  EXPECT_EQ(two.identity_state(), shared);
}

TEST(ChannelState, UnregisteredPolicyTable) {
  struct Case {
    uint8_t policy;
    bool admits;
    size_t warnings;  // after two Subscribes
  };
  // Only 1 admits. An unlisted value such as 200 is refused like a recorded deny, without the
  // warning.
  const Case cases[] = {
      {0, false, 1},  // not recorded: refused, warned once per node
      {1, true, 0},   // recorded open
      {2, false, 0},  // recorded deny
      {200, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    // Made anew for each case, so the count starts from zero.
    LogCapture logs;
    ChannelState state(UnregisteredChannelPolicy{c.policy});
    EXPECT_EQ(state.unregistered_admits(), c.admits);
    // The repeated call shows that the answer stays the same while the warning is not logged
    // again.
    EXPECT_EQ(state.unregistered_admits(), c.admits);
    EXPECT_EQ(logs.count(kNoRegistryWarning), c.warnings);
    EXPECT_EQ(state.unregistered_warned(), c.warnings == 1);
  }
}

TEST(ChannelState, WarningIsPerNode) {
  LogCapture logs;
  ChannelState a(UnregisteredChannelPolicy{});
  ChannelState b(UnregisteredChannelPolicy{});
  EXPECT_FALSE(a.unregistered_admits());
  EXPECT_FALSE(b.unregistered_admits());
  EXPECT_FALSE(a.unregistered_admits());
  // Three refusals, two warnings: the flag belongs to the state object, not to the process.
  EXPECT_EQ(logs.count(kNoRegistryWarning), 2u);
}

TEST(ChannelState, MemberLockIsStableForAPair) {
  ChannelState state(UnregisteredChannelPolicy{});
  const ChannelHash h = channel_hash("orders");
  EXPECT_EQ(&state.member_lock(7, h), &state.member_lock(7, h));
  // Held by one pair, the lock of another pair is usually free to take.
  size_t distinct = 0;
  // Peer 7 meets itself in this range and adds nothing, so 15 is the highest possible count; 14
  // leaves room for one other pair sharing its lock.
  for (NodeId n = 1; n <= 16; ++n) distinct += &state.member_lock(n, h) != &state.member_lock(7, h);
  EXPECT_GE(distinct, 14u);
}

TEST(ChannelState, RejectionMemoryIsBounded) {
  ChannelState state(UnregisteredChannelPolicy{});
  const Instant t0{};
  const Duration window = std::chrono::seconds(60);
  // Two halves with different ages fill the memory: peer 1 at 0 s and peer 2 at 30 s. The size
  // check after them needs an even limit.
  for (uint64_t n = 0; n < ChannelState::kMaxRecentRejections / 2; ++n) {
    state.remember_rejection(1, n, {t0, RejectReason::UnknownChannel}, window);
  }
  const Instant t1 = t0 + std::chrono::seconds(30);
  for (uint64_t n = 0; n < ChannelState::kMaxRecentRejections / 2; ++n) {
    state.remember_rejection(2, n, {t1, RejectReason::Unauthorized}, window);
  }
  ASSERT_EQ(state.recent_rejections.size(), ChannelState::kMaxRecentRejections);

  // Full of fresh entries: nothing more is kept and nothing is lost.
  state.remember_rejection(3, 0, {t1, RejectReason::Unauthorized}, window);
  EXPECT_EQ(state.recent_rejections.size(), ChannelState::kMaxRecentRejections);
  EXPECT_FALSE(state.recent_rejections.contains({3, 0}));

  // Once the first half is a whole window old it makes room.
  state.remember_rejection(3, 1, {t0 + window, RejectReason::Unauthorized}, window);
  // At 60 s the first half is exactly one window old and goes, while the second is 30 s old and
  // stays; the new entry makes half plus one.
  EXPECT_EQ(state.recent_rejections.size(), ChannelState::kMaxRecentRejections / 2 + 1);
  EXPECT_TRUE(state.recent_rejections.contains({3, 1}));
  EXPECT_FALSE(state.recent_rejections.contains({1, 0}));
  EXPECT_TRUE(state.recent_rejections.contains({2, 0}));
}

TEST(RosterGenerations, AdvanceIsSeenOnlyByThatPeer) {
  RosterGenerations g;
  // A peer that was never advanced reads 0, so a first advance has to yield something else to be
  // noticed.
  EXPECT_EQ(g.current(1), 0u);
  const uint64_t a = g.advance(1);
  EXPECT_NE(g.current(1), 0u);
  EXPECT_EQ(g.current(1), a);
  EXPECT_EQ(g.current(2), 0u);
  const uint64_t b = g.advance(1);
  EXPECT_GT(b, a);
  EXPECT_EQ(g.current(1), b);
}

TEST(RosterGenerations, FullTableIsEmptiedAndEveryPeerSeesAChange) {
  RosterGenerations g;
  for (NodeId n = 1; n <= RosterGenerations::kMaxEntries; ++n) g.advance(n);
  EXPECT_EQ(g.size(), RosterGenerations::kMaxEntries);
  const uint64_t old_first = g.current(1);
  const uint64_t old_absent = g.current(999999);
  // A peer already in the table does not grow it.
  g.advance(2);
  EXPECT_EQ(g.size(), RosterGenerations::kMaxEntries);

  // A new peer at the limit empties the table first, leaving just its own entry.
  const uint64_t fresh = g.advance(999999);
  EXPECT_EQ(g.size(), 1u);
  EXPECT_EQ(g.current(999999), fresh);
  EXPECT_NE(g.current(1), old_first);
  // Peers without an entry must read a different number after the emptying too. If they still read
  // the old one, a caller comparing generations would miss changes whose entries were dropped.
  EXPECT_NE(g.current(123456789), old_absent);
}

}  // namespace
}  // namespace zev
