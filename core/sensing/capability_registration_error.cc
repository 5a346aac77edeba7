/*
 * Renders registration refusals as text, one case per kind. The outer message passes constraint
 * and scope refusals on to the nested error's own message and puts a prefix before it, so the
 * precise cause stays readable.
 */
#include "core/sensing/capability_registration_error.h"

namespace zev {

std::string ScopeError::message() const {
  switch (kind) {
    case Kind::WireClaimedRootUnbacked: return "wire-claimed root not backed by session identity";
    case Kind::CrossRoot: return "cross-root subscriber refused (v1 boundary)";
    case Kind::AudienceRootMismatch: return "interest audience does not match the session-proven root";
  }
  // Reached only when kind holds a value outside the enumerators, since each of them returns
  // above.
  return "scope refused";
}

std::string CapabilityRegistrationError::message() const {
  switch (kind) {
    // With found 12 and cap 8 this reads "selector matched 12 providers (cap 8)" after the prefix.
    case Kind::SelectorOverflow:
      return "candidate resolution refused: selector matched " + std::to_string(found) + " providers (cap " +
             std::to_string(cap) + ")";
    case Kind::NoBranchAdmitted:
      return "every resolved branch refused the registration \u2014 interest not admitted";
    // Here found carries the requested quorum, not a number of matches.
    case Kind::QuorumOverFanout:
      return "candidate resolution refused: quorum of " + std::to_string(found) + " exceeds the fanout cap " +
             std::to_string(cap);
    case Kind::AuthorityMismatch:
      return "registration authority does not match the coalesced interest's admitted authority";
    case Kind::NonCapabilityLeg:
      return "admitted wrapper reached capability intake with a non-capability leg";
    case Kind::NotLeaderAddressed:
      return "frame is not a leader-addressed CapabilityRegistration";
    case Kind::ConsumerNotOrigin:
      return "frame consumer " + node_id_text(consumer) + " is not the authenticated routed origin " +
             node_id_text(origin);
    // Reads the nested error, which is meaningful only because of_constraints fills it together
    // with this kind; the Scope case relies on of_scope in the same way.
    case Kind::Constraints:
      return "constraint intake refused: " + constraints.message();
    case Kind::InterestDigestMismatch:
      return "re-derived interest digest does not match the frame's claim";
    case Kind::Scope:
      return "scope validation refused: " + scope.message();
  }
  return "capability registration refused";
}

}  // namespace zev
