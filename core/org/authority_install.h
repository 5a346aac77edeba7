// Making a loaded authority the one a running node enforces, and the
// node's answer to a floor rise on the installed store.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/org/node_org_state.h"
#include "platform/result.h"

namespace zev {

// What an install did.
enum class InstallChange : uint8_t {
  Nothing = 0,        // the very same authority on the same store
  AuthorityOnly = 1,  // a new authority (of the same org) on the same store
  StoreReplaced = 2,  // a new store, with or without a new authority
};

// Re-verifies the owner certificate against `node` and the new store's
// floors at `now`, refuses another org (AlreadyOwned), a poisoned store
// and a store lower than the installed one on any floor, all before the
// first change. Then swaps store and authority under the epoch lock with
// an epoch bump, withdraws what the old epoch admitted, retracts ownership
// projections and scoped-discovery records below the new floors, rebinds
// RPC admission and advances org_install_generation when anything changed.
Result<InstallChange, NodeAuthorityError> install_org_authority(NodeOrgState& org,
                                                                NodeAuthorityHandle authority,
                                                                const EntityId& node, uint64_t now);

// The node's floor-rise listener body: acts only while `store` is the
// installed store; retracts ownership projections below each raised floor,
// bumps the epoch and withdraws (or fences) the artifacts admitted before,
// then retracts the scoped-discovery records below the raised floors. An
// empty list (a republish) withdraws without retracting.
void retract_on_floor_rise(NodeOrgState& org, const std::weak_ptr<RevocationStore>& store,
                           const std::vector<RaisedFloor>& raised);

}  // namespace zev
