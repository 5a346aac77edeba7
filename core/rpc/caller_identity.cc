/*
 * Checks a claimed origin against the identity pinned for the delivering peer and, on a match,
 * returns that identity, so the caller goes on with the pinned EntityId rather than with the
 * claim.
 */
#include "core/rpc/caller_identity.h"

namespace zev {

std::string_view message(CallerIdentityError e) {
  switch (e) {
    case CallerIdentityError::NotPinned:
      return "caller identity not pinned";
    case CallerIdentityError::OriginMismatch:
      return "caller origin does not match its pinned identity";
  }
  // Reached only for a value outside the enum.
  return "";
}

Result<EntityId, CallerIdentityError> caller_origin_hash(const PinnedEntityTable& pins,
                                                         NodeId from_node, OriginHash origin) {
  if (from_node == 0) return err(CallerIdentityError::NotPinned);
  const auto pinned = pins.get(from_node);
  if (!pinned) return err(CallerIdentityError::NotPinned);
  if (pinned->origin_hash() != origin) return err(CallerIdentityError::OriginMismatch);
  return *pinned;
}

}  // namespace zev
