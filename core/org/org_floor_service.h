// The body of the node's org floor service: a fresh request addressed to
// this node makes its installed floor store enforce the org root's bundle,
// and the node signs what it now enforces for the members the bundle names.
#pragma once

#include <cstdint>

#include "core/identity/entity.h"
#include "core/org/authority_directory.h"
#include "core/org/org_floor_exchange.h"
#include "platform/bytes.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

// How far issued_at may lie from now, either way, inclusive.
inline constexpr uint64_t kOrgFloorRequestSkewSecs = 300;

struct OrgFloorApplyInput {
  ByteSpan request;                             // the encoded OrgFloorRequest
  const EntityKeypair* identity = nullptr;      // this node; may be public-only
  const NodeAuthority* authority = nullptr;     // the installed one, or none
  uint64_t now = 0;                             // Unix seconds (0 before 1970)
};

// Blocks on the store's file work and locks: run it on the blocking pool.
// The floors are applied before a public-only identity is refused, so a
// node that cannot sign still enforces a verified bundle.
Result<OrgFloorAttestation, OrgFloorRefusal> apply_org_floor_request(
    const OrgFloorApplyInput& in, FileOps& ops = default_file_ops());

}  // namespace zev
