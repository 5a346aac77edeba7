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
  UnknownAuthority = 0,
  WrongSubject = 1,
  WrongAuthority = 2,
  WrongTopologyEpoch = 3,
  ScopeNotAncestor = 4,
  InvalidRights = 5,
  Expired = 6,
  NotYetValid = 7,
  LifetimeTooWide = 8,
  Revoked = 9,
  IssuerNotAuthorized = 10,
  IssuerAttenuationBroadened = 11,
  RightNotGranted = 12,
  WrongSession = 13,
  WrongVerifier = 14,
  WrongChallenge = 15,
  IdentityPinConflict = 16,
  TooManyGatewayContexts = 17,
  MixedGatewayEpochs = 18,
  InvalidSignature = 19,
  InvalidFormat = 20,
  InvalidValidityWindow = 21,
  ClockSkewTooLarge = 22,
  StateNotPersisted = 23,
  EmptyExportName = 24,
  DuplicateExportName = 25,
  UnknownExportName = 26,
  EmptyAuthorityRoots = 27,
  DuplicateAuthorityRoot = 28,
  DuplicateAuthority = 29,
  ZeroGrantLifetime = 30,
  InvalidIdHex = 31,
  PathTooDeep = 32,
  InvalidPathLevel = 33,
  InvalidAccess = 34,
};

inline constexpr uint8_t kSubnetNoError = 255;
inline constexpr uint8_t kSubnetErrorCount = 35;

// The code name, e.g. "duplicate_export_name".
std::string_view subnet_error_name(SubnetError e);
// "subnet:" followed by the code name.
std::string message(SubnetError e);
// The error of a one-byte code; nullopt for 255 and unknown codes.
std::optional<SubnetError> subnet_error_from_code(uint8_t code);

}  // namespace zev
