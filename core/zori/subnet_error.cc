/*
 * Maps subnet error codes to names and back, with the enum's numeric value as the index into one
 * name table. Both directions check the bound, so every byte value has a defined result.
 */
#include "core/zori/subnet_error.h"

#include <array>

namespace zev {

namespace {
// Position is the code: entry 0 names UnknownAuthority and entry 34 InvalidAccess. The order must
// follow the enum, since the compiler checks only that there are not too many names; a missing one
// would leave an empty string at the end.
constexpr std::array<std::string_view, kSubnetErrorCount> kNames = {
    "unknown_authority",       "wrong_subject",
    "wrong_authority",         "wrong_topology_epoch",
    "scope_not_ancestor",      "invalid_rights",
    "expired",                 "not_yet_valid",
    "lifetime_too_wide",       "revoked",
    "issuer_not_authorized",   "issuer_attenuation_broadened",
    "right_not_granted",       "wrong_session",
    "wrong_verifier",          "wrong_challenge",
    "identity_pin_conflict",   "too_many_gateway_contexts",
    "mixed_gateway_epochs",    "invalid_signature",
    "invalid_format",          "invalid_validity_window",
    "clock_skew_too_large",    "state_not_persisted",
    "empty_export_name",       "duplicate_export_name",
    "unknown_export_name",     "empty_authority_roots",
    "duplicate_authority_root", "duplicate_authority",
    "zero_grant_lifetime",     "invalid_id_hex",
    "path_too_deep",           "invalid_path_level",
    "invalid_access",
};
}  // namespace

// The enum can hold any byte, so a value such as 255 gives "unknown" instead of reading past the
// table.
std::string_view subnet_error_name(SubnetError e) {
  auto i = static_cast<size_t>(e);
  return i < kNames.size() ? kNames[i] : std::string_view("unknown");
}

std::string message(SubnetError e) {
  return "subnet:" + std::string(subnet_error_name(e));
}

// 34 converts to InvalidAccess, while 35 is already out of range.
std::optional<SubnetError> subnet_error_from_code(uint8_t code) {
  if (code >= kSubnetErrorCount) return std::nullopt;
  return static_cast<SubnetError>(code);
}

}  // namespace zev
