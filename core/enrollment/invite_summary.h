// What `invite inspect` shows of a decoded join token: what it grants, where
// it points and who signed it, for the operator to confirm out of band.
#pragma once

#include <cstdint>
#include <string>

#include "core/enrollment/invite_record.h"

namespace zev {

inline constexpr std::string_view kInviteSignatureNote =
    "valid for the embedded issuer; confirm the fingerprint out of band";

// Compact JSON, keys sorted. "expired" once `now` reaches expires_at. The
// org offer's id is not shown; the relay's registration id neither.
std::string invite_summary_json(const InviteRecord& record, uint64_t now);

}  // namespace zev
