// Who is calling: a request's claimed origin must be the OriginHash of the
// identity this node pinned for the peer that delivered it.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/identity/entity.h"
#include "core/zori/org_routing.h"
#include "platform/result.h"

namespace zev {

enum class CallerIdentityError : uint8_t {
  NotPinned,       // no delivering peer (0), or none pinned for it
  OriginMismatch,  // the pinned identity's OriginHash is not the origin
};

std::string_view message(CallerIdentityError e);

Result<EntityId, CallerIdentityError> caller_origin_hash(const PinnedEntityTable& pins,
                                                         NodeId from_node, OriginHash origin);

}  // namespace zev
