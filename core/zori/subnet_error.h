// Subnet error codes (one byte; 255 means no error) and their display form
// "subnet:<name>". Codes 0 to 23 belong to subnet admission and credentials,
// 24 to 34 to the export configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zev {

enum class SubnetError : uint8_t {
  unknown_authority = 0,
  wrong_subject = 1,
  wrong_authority = 2,
  wrong_topology_epoch = 3,
  scope_not_ancestor = 4,
  invalid_rights = 5,
  expired = 6,
  not_yet_valid = 7,
  lifetime_too_wide = 8,
  revoked = 9,
  issuer_not_authorized = 10,
  issuer_attenuation_broadened = 11,
  right_not_granted = 12,
  wrong_session = 13,
  wrong_verifier = 14,
  wrong_challenge = 15,
  identity_pin_conflict = 16,
  too_many_gateway_contexts = 17,
  mixed_gateway_epochs = 18,
  invalid_signature = 19,
  invalid_format = 20,
  invalid_validity_window = 21,
  clock_skew_too_large = 22,
  state_not_persisted = 23,
  empty_export_name = 24,
  duplicate_export_name = 25,
  unknown_export_name = 26,
  empty_authority_roots = 27,
  duplicate_authority_root = 28,
  duplicate_authority = 29,
  zero_grant_lifetime = 30,
  invalid_id_hex = 31,
  path_too_deep = 32,
  invalid_path_level = 33,
  invalid_access = 34,
};

inline constexpr uint8_t kSubnetNoError = 255;
inline constexpr uint8_t kSubnetErrorCount = 35;

// The code name, e.g. "duplicate_export_name".
std::string_view subnet_error_name(SubnetError e);
// "subnet:" followed by the code name.
std::string subnet_error_text(SubnetError e);
// The error of a one-byte code; nullopt for 255 and unknown codes.
std::optional<SubnetError> subnet_error_from_code(uint8_t code);

}  // namespace zev
