/*
 * Checks that a registry of consumer grants hands out fixed snapshots: a handle taken before a
 * change keeps its old contents, and one taken afterwards shows the new ones. Entries are keyed by
 * the secret's grant id and carry the identity that install returned.
 */
#include "core/org/consumer_grants.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

OrgAudienceSecret secret(uint8_t id) {
  OrgAudienceSecret s;
  s.grant_id.fill(id);
  s.audience_handle.fill(static_cast<uint8_t>(id + 1));
  return s;
}

TEST(ConsumerGrantRegistry, EveryChangeIsANewSnapshotWithANewIdentity) {
  ConsumerGrantRegistry registry;
  const ConsumerGrantsHandle empty = registry.snapshot();
  EXPECT_TRUE(empty->empty());

  const uint64_t first = registry.install(OrgCapabilityGrant{}, secret(1));
  const ConsumerGrantsHandle one = registry.snapshot();
  EXPECT_NE(one, empty);
  EXPECT_TRUE(empty->empty());  // a reader's snapshot never changes
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->begin()->second->registry_identity, first);

  // The same grant id again replaces the entry under a new identity.
  const uint64_t again = registry.install(OrgCapabilityGrant{}, secret(1));
  EXPECT_NE(again, first);
  ASSERT_EQ(registry.snapshot()->size(), 1u);
  EXPECT_EQ(registry.snapshot()->begin()->second->registry_identity, again);

  registry.install(OrgCapabilityGrant{}, secret(2));
  // Removal tells whether the id was present, so the repeat returns false; the entry of secret(2)
  // must survive both calls.
  EXPECT_TRUE(registry.remove(secret(1).grant_id));
  EXPECT_FALSE(registry.remove(secret(1).grant_id));
  ASSERT_EQ(registry.snapshot()->size(), 1u);
  EXPECT_EQ(registry.snapshot()->begin()->first, secret(2).grant_id);
}

}  // namespace
}  // namespace zev
