// The refusal codes every org document shares: certificates, grants and
// floor bundles.
#pragma once

#include <cstdint>
#include <string_view>

namespace zev {

enum class OrgAuthorityError : uint8_t {
  InvalidWireFormat = 0,
  InvalidOrgPublicKey = 1,
  InvalidSignature = 2,
  TtlZero = 3,
  WindowExceedsMax = 4,
  WindowReversed = 5,
  SkewExceedsMax = 6,
  NotYetValid = 7,
  Expired = 8,
  TooManyFloors = 9,
  FloorsNotCanonical = 10,
  GrantIdZero = 11,
  DiscoverBindingMismatch = 12,
  UnknownRights = 13,
  EmptyRights = 14,
  AnyOwnedByForeignOrg = 15,
};

std::string_view message(OrgAuthorityError e);

}  // namespace zev
