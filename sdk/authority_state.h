// Installing a node's adopted org authority at start: the directory is
// loaded and verified against the node's entity, installed, and the owner
// certificate stamped for emission.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/org/node_authority_error.h"
#include "platform/result.h"

namespace zev {

class ZoriNode;

// Load, install and stamp, stopping at the first failure.
Status<NodeAuthorityError> apply_authority_state(ZoriNode& node, const std::string& authority_dir);

// How a start reports a refused authority: "invalid" for an owner
// certificate that does not verify, "revoked" for one below its floor;
// nothing for any other failure (the start fails).
std::optional<std::string_view> authority_state_name(const NodeAuthorityError& e);

}  // namespace zev
