/*
 * Checks that a call's origin hash is accepted only when it belongs to the entity pinned for the
 * peer that delivered it, and that success yields the pinned entity's full id rather than just the
 * hash.
 */
#include "core/rpc/caller_identity.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(CallerIdentity, PinnedOriginMustMatch) {
  const EntityKeypair key = EntityKeypair::generate();
  const EntityId id = key.entity_id();
  PinnedEntityTable pins;
  pins.insert(7, id);
  struct Case {
    const char* what;
    NodeId from;
    OriginHash origin;
    std::optional<CallerIdentityError> error;
  };
  // Flipping the lowest bit of the real hash can't give the same value, so the mismatch row holds
  // whichever key was generated.
  const Case cases[] = {
      {"pinned and matching", 7, id.origin_hash(), std::nullopt},
      {"origin of someone else", 7, id.origin_hash() ^ 1, CallerIdentityError::OriginMismatch},
      {"no pin for the peer", 8, id.origin_hash(), CallerIdentityError::NotPinned},
      {"no delivering peer", 0, id.origin_hash(), CallerIdentityError::NotPinned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = caller_origin_hash(pins, c.from, c.origin);
    if (!c.error) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.value().bytes, id.bytes);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
    }
  }
  // A pin under NodeId 0 is never consulted.
  pins.insert(0, id);
  EXPECT_FALSE(caller_origin_hash(pins, 0, id.origin_hash()).ok());
}

}  // namespace
}  // namespace zev
