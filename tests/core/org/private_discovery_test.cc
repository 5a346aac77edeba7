#include "core/org/private_discovery.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

AudienceSelector selector(uint8_t kind, uint8_t scope, uint8_t handle, uint8_t digest) {
  AudienceSelector s;
  s.kind = kind;
  s.scope.fill(scope);
  s.audience_handle.fill(handle);
  s.capability_digest.fill(digest);
  return s;
}

TEST(AudienceSelector, OrdersByKindThenScopeAndHandleThenDigest) {
  // Kind 0 ignores scope and handle.
  EXPECT_EQ(selector(0, 1, 2, 9), selector(0, 7, 8, 9));
  EXPECT_LT(selector(0, 9, 9, 1), selector(0, 0, 0, 2));
  EXPECT_LT(selector(0, 9, 9, 9), selector(1, 0, 0, 0));
  EXPECT_LT(selector(1, 1, 9, 9), selector(1, 2, 0, 0));
  EXPECT_LT(selector(2, 1, 1, 9), selector(2, 1, 2, 0));
  EXPECT_NE(selector(1, 1, 2, 9), selector(1, 7, 2, 9));

  const AudienceSelector s = selector(2, 3, 4, 5);
  const auto bytes = s.encode();
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(bytes[1], 3);
  EXPECT_EQ(bytes[33], 4);
  EXPECT_EQ(bytes[96], 5);
  const AudienceSelector back = AudienceSelector::decode(bytes);
  EXPECT_EQ(back.encode(), bytes);
}

TEST(PrivateDiscoverySource, WithdrawEmptiesOnlyArtifactsBelowTheEpochAndWakesTheSupervisor) {
  PrivateDiscoverySource source;
  const AudienceSelector old_a = selector(1, 1, 1, 1);
  const AudienceSelector old_b = selector(2, 1, 1, 1);
  const AudienceSelector current = selector(1, 1, 1, 2);
  source.admit(old_a, {3, 0}, PrivateRouteArtifact{7});
  source.admit(old_b, {4, 0});
  source.admit(current, {5, 0}, PrivateRouteArtifact{8});
  const auto held = source.artifact(old_a);  // a reader's copy outlives the withdrawal

  const uint64_t wakes = source.signal()->wake.epoch();
  source.withdraw_below_epoch(5);
  EXPECT_EQ(source.artifact(old_a), nullptr);
  EXPECT_EQ(source.route(old_a), nullptr);
  EXPECT_EQ(source.artifact(old_b), nullptr);
  ASSERT_NE(source.artifact(current), nullptr);
  EXPECT_NE(source.route(current), nullptr);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->epoch, 3u);
  EXPECT_EQ(source.entries(), 3u);  // entries stay, empty
  EXPECT_EQ(source.dirty_selectors(), (std::set<AudienceSelector>{old_a, old_b}));
  EXPECT_EQ(source.retired_entries(), 2u);
  EXPECT_TRUE(source.signal()->dirty.load());
  EXPECT_EQ(source.signal()->wake.epoch(), wakes + 1);

  // Nothing stale: nothing changes, yet the pending selectors still wake.
  source.signal()->dirty.store(false);
  source.withdraw_below_epoch(5);
  EXPECT_EQ(source.retired_entries(), 2u);
  EXPECT_TRUE(source.signal()->dirty.load());
}

TEST(PrivateDiscoverySource, WithdrawWithNothingStaleAndNothingPendingWakesNobody) {
  PrivateDiscoverySource source;
  source.admit(selector(1, 1, 1, 1), {9, 0});
  const uint64_t wakes = source.signal()->wake.epoch();
  source.withdraw_below_epoch(9);
  EXPECT_FALSE(source.signal()->dirty.load());
  EXPECT_EQ(source.signal()->wake.epoch(), wakes);
  EXPECT_EQ(source.retired_entries(), 0u);
}

TEST(PrivateDiscoverySource, FenceEmptiesEverythingForgetsPendingWorkAndWakesNobody) {
  PrivateDiscoverySource source;
  const AudienceSelector a = selector(1, 1, 1, 1);
  const AudienceSelector b = selector(1, 1, 1, 2);
  source.admit(a, {1, 0}, PrivateRouteArtifact{1});
  source.admit(b, {9, 0});
  source.withdraw_below_epoch(2);  // a pending
  source.admit(b, {9, 0}, PrivateRouteArtifact{3});
  const uint64_t wakes = source.signal()->wake.epoch();
  source.fence();
  EXPECT_TRUE(source.fenced());
  EXPECT_EQ(source.artifact(b), nullptr);
  EXPECT_EQ(source.route(a), nullptr);  // emptied although its primary was empty
  EXPECT_EQ(source.route(b), nullptr);
  EXPECT_TRUE(source.dirty_selectors().empty());
  EXPECT_EQ(source.retired_entries(), 2u);  // a by the withdrawal, b by the fence
  EXPECT_EQ(source.signal()->wake.epoch(), wakes);
}

}  // namespace
}  // namespace zev
