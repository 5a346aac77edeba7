// The org signature check of an org capability grant. The grant and its
// 281-byte transcript belong to the org authority; only the check is here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/identity/entity.h"
#include "platform/bytes.h"

namespace zev {

inline constexpr size_t kOrgGrantTranscriptSize = 281;

// Codes in the grant check's own numbering.
enum class OrgGrantSignatureCheck : uint8_t {
  Valid = 0,
  InvalidOrgKey = 1,
  BadSignature = 2,
};

OrgGrantSignatureCheck verify_org_grant_signature(
    const EntityId& org, std::span<const uint8_t, kOrgGrantTranscriptSize> transcript,
    ByteSpan signature);

}  // namespace zev
