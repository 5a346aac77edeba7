/*
 * Maps a refusal code to a fixed text; the returned views point at string literals, so they stay
 * valid for the whole run and nobody has to free them.
 */
#include "core/org/org_authority_error.h"

namespace zev {

std::string_view message(OrgAuthorityError e) {
  // With no default label, a compiler that warns about switches can point out an enumerator that
  // has no text here.
  switch (e) {
    case OrgAuthorityError::InvalidWireFormat: return "invalid wire format";
    case OrgAuthorityError::InvalidOrgPublicKey: return "invalid org public key";
    case OrgAuthorityError::InvalidSignature: return "invalid signature";
    case OrgAuthorityError::TtlZero: return "certificate TTL is zero";
    case OrgAuthorityError::WindowExceedsMax:
      return "certificate validity window exceeds MAX_ORG_CERT_TTL_SECS";
    case OrgAuthorityError::WindowReversed:
      return "certificate validity window is zero or reversed (not_after <= not_before)";
    case OrgAuthorityError::SkewExceedsMax:
      return "clock-skew tolerance exceeds MAX_TOKEN_CLOCK_SKEW_SECS";
    case OrgAuthorityError::NotYetValid: return "certificate not yet valid";
    case OrgAuthorityError::Expired: return "certificate expired";
    case OrgAuthorityError::TooManyFloors:
      return "revocation bundle exceeds MAX_REVOCATION_FLOORS_PER_BUNDLE";
    case OrgAuthorityError::FloorsNotCanonical:
      return "revocation bundle floors are not in canonical order";
    case OrgAuthorityError::GrantIdZero:
      return "grant_id zero is reserved (owner-audience sentinel)";
    case OrgAuthorityError::DiscoverBindingMismatch:
      // The rule runs both ways: DISCOVER without a binding and a binding without DISCOVER get
      // this same code. The escapes are the superset and equivalence signs.
      return "grant violates rights \u2287 DISCOVER \u21d4 discovery binding present";
    case OrgAuthorityError::UnknownRights: return "grant rights carry unknown bits";
    case OrgAuthorityError::EmptyRights: return "grant rights are empty";
    case OrgAuthorityError::AnyOwnedByForeignOrg:
      return "grant AnyNodeOwnedBy target org is not the issuer org (permanently unusable)";
  }
  // Reached when the value matches no enumerator, such as 16 cast to the type.
  return "unknown org authority error";
}

}  // namespace zev
